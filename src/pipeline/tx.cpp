#include "pipeline/tx.hpp"

#include "common/text.hpp"
#include "pipeline/describe.hpp"
#include "pipeline/log.hpp"

namespace corvane::pipeline::tx {
namespace {

using config::Codec;

// The sample rates the Opus encoder accepts.
std::uint32_t opus_rate(std::uint32_t rate) {
    if (rate <= 10000)
        return 8000;
    if (rate <= 14000)
        return 12000;
    if (rate <= 20000)
        return 16000;
    if (rate <= 36000)
        return 24000;
    return 48000;
}

// SRT carries at most 1316 bytes per packet in live mode; a larger RTP packet would be split and
// dropped by the receiver. Opus packets stay far below that. rtpgstpay repeats the codec
// configuration every second so that a receiver started later can decode.
const char* stereo_payloader(Codec codec) {
    switch (codec) {
    case Codec::Opus:
        return "rtpopuspay";
    case Codec::Mp3:
        return "rtpmpapay mtu=1316";
    case Codec::Pcm:
        return "rtpL16pay mtu=1316";
    case Codec::Aac:
    case Codec::Flac:
        break;
    }
    return "rtpgstpay config-interval=1 mtu=1316";
}

std::string srt_uri(const std::string& host, std::uint16_t port) {
    return describe::property_value("srt://" + host + ":" + std::to_string(port));
}

std::string srt_uri(const config::NetworkConfig& net) {
    return srt_uri(net.destination_ip, net.destination_port);
}

// The second path's host: its own address, or the primary destination's.
const std::string& secondary_host(const config::NetworkConfig& net) {
    return net.secondary_destination_ip ? *net.secondary_destination_ip : net.destination_ip;
}

// SRT sink of one path, or a tee feeding one SRT connection per path.
std::string srt_out(const config::AoipConfig& cfg) {
    const auto& net = cfg.network;
    auto options = describe::srt_latency_property(cfg) + describe::srt_encryption(net) +
                   describe::network_sink_sync(cfg);
    if (!describe::sends_two_paths(net))
        return "srtsink uri=" + srt_uri(net) + options;
    return describe::fan_out(
        "paths", {"srtsink name=" + describe::path_name(0) + " uri=" + srt_uri(net) + options,
                  "srtsink name=" + describe::path_name(1) + " uri=" +
                      srt_uri(secondary_host(net), *net.secondary_destination_port) + options});
}

std::string udp_sink(const std::string& name, const std::string& host, std::uint16_t port,
                     bool repair, std::string_view sync) {
    return "udpsink" + (name.empty() ? std::string() : " name=" + name) +
           " host=" + describe::property_value(host) + " port=" + std::to_string(port) +
           (repair ? " async=false" : "") + std::string(sync);
}

// The UDP sinks of one stream (`offset` from each path's media port; `suffix` names the
// stream's path elements), behind a tee named `tee` when there are two paths.
std::string udp_out(const config::AoipConfig& cfg, std::string_view tee, std::uint16_t offset,
                    std::string_view suffix) {
    const auto& net = cfg.network;
    bool repair = offset != 0;
    auto sync = describe::network_sink_sync(cfg);
    if (!describe::sends_two_paths(net))
        return udp_sink({}, net.destination_ip, net.destination_port + offset, repair, sync);
    return describe::fan_out(tee,
                             {udp_sink(describe::path_name(0, suffix), net.destination_ip,
                                       net.destination_port + offset, repair, sync),
                              udp_sink(describe::path_name(1, suffix), secondary_host(net),
                                       *net.secondary_destination_port + offset, repair, sync)});
}

// MPX packets out to one or two paths, with the repair streams of forward error correction.
// The encoder wants SSRC 0 on the packets it protects.
std::string mpx_out(const config::AoipConfig& cfg) {
    const auto& net = cfg.network;
    if (!net.fec)
        return "rtpL16pay pt=96 ! " + udp_out(cfg, "paths", 0, "");
    const auto& fec = *net.fec;
    std::string out = "rtpL16pay pt=96 ssrc=0 ! rtpst2022-1-fecenc name=fec columns=" +
                      std::to_string(fec.columns) + " rows=" + std::to_string(fec.rows) + " ! " +
                      udp_out(cfg, "paths", 0, "");
    if (fec.rows > 0)
        out += " fec.fec_0 ! " + udp_out(cfg, "colpaths", describe::kColumnPortOffset, "_col");
    out += " fec.fec_1 ! " + udp_out(cfg, "rowpaths", describe::kRowPortOffset, "_row");
    return out;
}

// The capture element. A protected link's sender runs on the system clock rather than on the
// sound server's: the server's clock moves by some tens of milliseconds in a capture's first
// seconds (28-39 ms measured on a 192 kHz source), and each packet leaves that much later from
// then on. The receiver's jitter buffer follows the later arrival, and its sink, which keeps
// playing the samples back to back, is left that far from the new timestamps: close to its 40 ms
// threshold, where it jumps to them with a hole, or at the next lost packet, whose hole then
// grows by as much. On the system clock the packets leave evenly from the start.
std::string capture(const config::AoipConfig& cfg, std::uint64_t buffer_time_us) {
    auto src = audio_src(cfg.audio_in, buffer_time_us, describe::low_capture_buffer(cfg));
    bool protected_link = cfg.network.fec || describe::sends_two_paths(cfg.network);
    if (protected_link && src.starts_with("pulsesrc"))
        src += " provide-clock=false";
    return src;
}

std::string describe_mono(const config::AoipConfig& cfg) {
    return capture(cfg, 0) +
           " ! audioconvert ! audioresample ! audio/x-raw,channels=1 ! level message=true ! "
           "audioconvert ! audioresample ! audio/x-raw,rate=" +
           std::to_string(opus_rate(cfg.mono.sample_rate)) + ",channels=1 ! " +
           codec_encoder(cfg.mono.codec, cfg.mono.bitrate_kbps, cfg.low_latency()) +
           " ! rtpopuspay ! " + srt_out(cfg);
}

std::string describe_stereo(const config::AoipConfig& cfg) {
    const auto& st = cfg.stereo;
    auto rate = st.codec == Codec::Opus ? opus_rate(st.sample_rate) : st.sample_rate;
    return capture(cfg, 0) +
           " ! audioconvert ! audioresample ! audio/x-raw,channels=2 ! level message=true ! "
           "audioconvert ! audioresample ! audio/x-raw,rate=" +
           std::to_string(rate) + ",channels=2 ! " +
           codec_encoder(st.codec, st.bitrate_kbps, cfg.low_latency()) + " ! " +
           stereo_payloader(st.codec) + " ! " + srt_out(cfg);
}

std::string describe_mpx(const config::AoipConfig& cfg) {
    const auto& mpx = cfg.mpx;
    auto rate = std::to_string(mpx.sample_rate);
    return capture(cfg, describe::mpx_block_us(mpx)) +
           " ! audioconvert ! audio/x-raw,rate=" + rate +
           ",channels=1 ! level message=true ! audioconvert ! audio/x-raw,format=S16BE,rate=" +
           rate + ",channels=1 ! " + mpx_out(cfg);
}

} // namespace

std::string audio_src(std::string_view device, std::uint64_t buffer_time_us) {
    return audio_src(device, buffer_time_us, std::nullopt);
}

std::string audio_src(std::string_view device, std::uint64_t buffer_time_us,
                      const std::optional<describe::DeviceBuffer>& low) {
    auto name = common::trim_unicode(device);
    auto buffers = low ? describe::device_buffer_properties(*low) : std::string();
    switch (describe::classify(name)) {
    case describe::DeviceKind::Auto:
        return "autoaudiosrc";
    case describe::DeviceKind::Default:
        return "pulsesrc" + buffers;
    case describe::DeviceKind::Alsa: {
        if (!low)
            buffers = describe::device_buffer_properties({buffer_time_us, buffer_time_us});
        return "alsasrc device=" + describe::property_value(name) + buffers;
    }
    case describe::DeviceKind::Serial:
        return "pipewiresrc target-object=" + std::string(name);
    case describe::DeviceKind::Named:
        break;
    }
    return "pulsesrc device=\"" + describe::escape_quoted(name) + "\"" + buffers;
}

std::string codec_encoder(Codec codec, std::uint32_t bitrate_kbps, bool low_latency) {
    auto text = codec_encoder(codec, bitrate_kbps);
    if (low_latency && codec == Codec::Opus)
        text += describe::kLowOpusOptions;
    return text;
}

std::string codec_encoder(Codec codec, std::uint32_t bitrate_kbps) {
    switch (codec) {
    case Codec::Opus:
        return "opusenc bitrate=" + std::to_string(bitrate_kbps * 1000u);
    case Codec::Aac:
        return "avenc_aac bitrate=" + std::to_string(bitrate_kbps * 1000u);
    case Codec::Mp3:
        return "lamemp3enc bitrate=" + std::to_string(bitrate_kbps);
    case Codec::Flac:
        return "flacenc";
    case Codec::Pcm:
        break;
    }
    return "audioconvert ! audio/x-raw,format=S16BE";
}

std::string describe(const config::AoipConfig& cfg) {
    switch (cfg.profile) {
    case config::Profile::Mono:
        return describe_mono(cfg);
    case config::Profile::Stereo:
        return describe_stereo(cfg);
    case config::Profile::Mpx:
        break;
    }
    return describe_mpx(cfg);
}

} // namespace corvane::pipeline::tx
