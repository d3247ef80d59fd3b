#include "pipeline/describe.hpp"

#include "common/text.hpp"

#include <algorithm>

namespace corvane::pipeline::describe {
namespace {

bool starts_with_white_space(std::string_view s) {
    return !s.empty() && common::trim_unicode(s).data() != s.data();
}

bool needs_quotes(std::string_view text) {
    // An empty value would let the parser take the next "name=value" as the value.
    if (text.empty())
        return true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\\' || c == '!')
            return true;
        if ((c & 0xC0) != 0x80 && starts_with_white_space(text.substr(i)))
            return true;
    }
    return false;
}

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

// After the launch parser has removed its own quotes, a value that begins and ends with a double
// quote is read as GStreamer's quoted string form and unwrapped, and "NULL" as no string at all.
// Such texts are handed over in that quoted form, so that the property receives them unchanged.
std::string literal(std::string_view text) {
    bool wrapped = !text.empty() && text.front() == '"' && text.back() == '"';
    if (wrapped || text == "NULL")
        return '"' + escaped(text) + '"';
    return std::string(text);
}

} // namespace

DeviceKind classify(std::string_view trimmed) {
    if (trimmed == "auto")
        return DeviceKind::Auto;
    if (trimmed.empty() || trimmed == "pulse" || trimmed == "default")
        return DeviceKind::Default;
    if (trimmed.starts_with("hw:") || trimmed.starts_with("plughw:") || trimmed.starts_with("dmix:"))
        return DeviceKind::Alsa;
    if (std::ranges::all_of(trimmed, [](char c) { return c >= '0' && c <= '9'; }))
        return DeviceKind::Serial;
    return DeviceKind::Named;
}

std::string escape_quoted(std::string_view text) { return escaped(literal(text)); }

std::optional<DeviceBuffer> low_capture_buffer(const config::AoipConfig& cfg) {
    if (!cfg.low_latency())
        return std::nullopt;
    if (cfg.profile != config::Profile::Mpx)
        return kLowCaptureBuffer;
    auto block = mpx_block_us(cfg.mpx);
    return DeviceBuffer{kLowMpxCaptureBlocks * block, block};
}

std::optional<DeviceBuffer> low_playback_buffer(const config::AoipConfig& cfg) {
    if (!cfg.low_latency())
        return std::nullopt;
    return kLowPlaybackBuffer;
}

std::string low_playback_properties(const config::AoipConfig& cfg) {
    auto buffer = low_playback_buffer(cfg);
    if (!buffer)
        return {};
    auto out = device_buffer_properties(*buffer) + " processing-deadline=0";
    if (auto srt = srt_latency_ms(cfg))
        out += " ts-offset=-" + std::to_string(std::uint64_t{*srt} * 1000000);
    return out;
}

std::string device_buffer_properties(const DeviceBuffer& b) {
    return " buffer-time=" + std::to_string(b.buffer_us) +
           " latency-time=" + std::to_string(b.period_us);
}

std::optional<std::uint32_t> srt_latency_ms(const config::AoipConfig& cfg) {
    if (cfg.profile == config::Profile::Mpx)
        return std::nullopt;
    if (cfg.network.srt_latency_ms)
        return cfg.network.srt_latency_ms;
    if (cfg.low_latency())
        return kLowSrtLatencyMs;
    return std::nullopt;
}

std::string srt_latency_property(const config::AoipConfig& cfg) {
    auto ms = srt_latency_ms(cfg);
    return ms ? " latency=" + std::to_string(*ms) : std::string();
}

std::string network_sink_sync(const config::AoipConfig& cfg) {
    return cfg.low_latency() ? " sync=false" : std::string();
}

std::uint64_t mpx_block_us(const config::MpxConfig& mpx) {
    return mpx.sample_rate == 0 ? 0
                                : std::uint64_t{mpx.processing_samples} * 1000000 / mpx.sample_rate;
}

std::string property_value(std::string_view text) {
    auto value = literal(text);
    if (!needs_quotes(value))
        return value;
    return '"' + escaped(value) + '"';
}

bool sends_two_paths(const config::NetworkConfig& net) {
    return net.secondary_destination_port.has_value();
}

bool receives_two_paths(const config::NetworkConfig& net) {
    return net.secondary_listen_port.has_value();
}

std::string path_name(int index, std::string_view suffix) {
    return "path" + std::to_string(index) + std::string(suffix);
}

std::string fan_out(std::string_view tee, const std::vector<std::string>& sinks) {
    if (sinks.size() == 1)
        return sinks.front();
    std::string out = "tee name=" + std::string(tee);
    for (const auto& sink : sinks)
        out += " " + std::string(tee) +
               ". ! errorignore ignore-eos=true convert-to=ok ! queue leaky=downstream "
               "max-size-buffers=0 max-size-bytes=0 max-size-time=200000000 ! " +
               sink;
    return out;
}

std::uint32_t repair_window_ms(const config::AoipConfig& cfg) {
    if (!cfg.network.fec || cfg.mpx.sample_rate == 0)
        return 0;
    // rtpL16pay fills packets up to its 1400-byte MTU: 1388 bytes of mono 16-bit samples.
    constexpr std::uint64_t kLongestPacketSamples = (1400 - 12) / 2;
    const auto& fec = *cfg.network.fec;
    // A row's repair follows its last packet. The encoder spreads a matrix's column repairs over
    // the packets of the next matrix, so the first row's packet of the last column waits for
    // 2 L D - L - D + 1 packets (181 of 10 x 10, as measured); a repair made by a row once a
    // column has rebuilt another of its packets comes no later. Two matrices cover both.
    std::uint64_t packets =
        fec.rows == 0 ? std::uint64_t{fec.columns} : 2 * std::uint64_t{fec.columns} * fec.rows;
    std::uint64_t samples = packets * kLongestPacketSamples;
    return static_cast<std::uint32_t>((samples * 1000 + cfg.mpx.sample_rate - 1) /
                                      cfg.mpx.sample_rate);
}


std::string srt_encryption(const config::NetworkConfig& net) {
    if (!config::has_passphrase(net))
        return {};
    return " passphrase=" + property_value(*net.passphrase) + " pbkeylen=32";
}

std::string for_log(std::string_view description) {
    constexpr std::string_view key = "passphrase=";
    constexpr std::string_view mask = "***";
    std::string out;
    out.reserve(description.size());
    std::size_t pos = 0;
    while (pos < description.size()) {
        auto found = description.find(key, pos);
        if (found == std::string_view::npos)
            break;
        auto start = found + key.size();
        out.append(description.substr(pos, start - pos));
        auto end = start;
        if (end < description.size() && description[end] == '"') {
            // Quoted as property_value writes it: backslash escapes, up to the closing quote.
            for (++end; end < description.size() && description[end] != '"'; ++end)
                if (description[end] == '\\')
                    ++end;
            end = std::min(end + 1, description.size());
        } else {
            end = std::min(description.find(' ', end), description.size());
        }
        out.append(mask);
        pos = end;
    }
    out.append(description.substr(std::min(pos, description.size())));
    return out;
}

} // namespace corvane::pipeline::describe
