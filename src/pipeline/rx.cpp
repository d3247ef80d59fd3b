#include "pipeline/rx.hpp"

#include "common/text.hpp"
#include "pipeline/describe.hpp"
#include "pipeline/log.hpp"

#include <algorithm>

namespace corvane::pipeline::rx {
namespace {

using config::Codec;

constexpr const char* kJitterBuffer = " do-lost=true do-retransmission=false ! ";
// A lost packet becomes a gap event on its way to the sink, and a sound-server sink that meets a
// gap stops writing until the gap's time has come: its buffer runs dry and one lost packet of
// 3.6 ms is heard as 40 to 120 ms of silence. The Opus decoder turns gaps into concealment before
// the sink; raw samples and the other decoders hand them on. A protected link leaves a packet that
// stays lost to the discontinuity of the packet after it, which costs only the packet's own time;
// so does a low-latency one, whose short jitter buffer gives up on late packets more often.
constexpr const char* kJitterBufferNoGaps = " do-lost=false do-retransmission=false ! ";

bool gaps_reach_sink(const config::AoipConfig& cfg) {
    switch (cfg.profile) {
    case config::Profile::Mono:
        return false;
    case config::Profile::Stereo:
        return cfg.stereo.codec != Codec::Opus;
    case config::Profile::Mpx:
        break;
    }
    return true;
}

const char* jitter_options(const config::AoipConfig& cfg) {
    bool protected_link = cfg.network.fec || describe::receives_two_paths(cfg.network);
    return (protected_link || cfg.low_latency()) && gaps_reach_sink(cfg) ? kJitterBufferNoGaps
                                                                       : kJitterBuffer;
}

struct Depayloading {
    std::string caps;
    const char* depayloader;
    const char* decoder;
};

// MPA caps name a clock rate so that they are fixed, and the MP3 decoder wants parsed frames;
// rtpgstdepay hands out unframed FLAC, which flacdec accepts only once parsed.
Depayloading stereo_depayloading(const config::StereoConfig& st) {
    switch (st.codec) {
    case Codec::Opus:
        return {"application/x-rtp,encoding-name=OPUS,payload=96", "rtpopusdepay", "opusdec"};
    case Codec::Aac:
        return {"application/x-rtp,encoding-name=X-GST,clock-rate=90000,payload=96", "rtpgstdepay",
                "avdec_aac"};
    case Codec::Mp3:
        return {"application/x-rtp,media=audio,encoding-name=MPA,payload=14,clock-rate=90000",
                "rtpmpadepay ! mpegaudioparse", "mpg123audiodec"};
    case Codec::Flac:
        return {"application/x-rtp,encoding-name=X-GST,clock-rate=90000,payload=96",
                "rtpgstdepay ! flacparse", "flacdec"};
    case Codec::Pcm:
        break;
    }
    return {"application/x-rtp,media=audio,encoding-name=L16,clock-rate=" +
                std::to_string(st.sample_rate) + ",channels=2",
            "rtpL16depay", "identity"};
}

// How the packets of one or two paths come in: `head` is what stands in front of the jitter
// buffer, `tail` the second path's chain, written after the rest of the description.
struct Intake {
    std::string head;
    std::string tail;
};

// One source per path, each followed by `caps` (the RTP caps text, already with its " ! " or
// " caps=" joint), merged by a funnel named `merge` when there are two.
Intake merged(const config::NetworkConfig& net, const std::string& source, std::string_view suffix,
              std::uint16_t offset, const std::string& caps, std::string_view merge) {
    auto port = [&](std::uint16_t base) { return std::to_string(base + offset); };
    if (!describe::receives_two_paths(net))
        return {source + port(net.listen_port) + caps, {}};
    auto named = [&](int index) {
        auto cut = source.find(' ');
        return source.substr(0, cut) + " name=" + describe::path_name(index, suffix) +
               source.substr(cut);
    };
    return {named(0) + port(net.listen_port) + caps +
                " ! funnel forward-sticky-events=false name=" + std::string(merge),
            " " + named(1) + port(*net.secondary_listen_port) + caps + " ! " + std::string(merge) +
                "."};
}

Intake srt_intake(const config::AoipConfig& cfg, const std::string& caps) {
    return merged(cfg.network, "srtsrc uri=srt://:", "", 0,
                  describe::srt_latency_property(cfg) + describe::srt_encryption(cfg.network) +
                      " ! " + caps,
                  "merge");
}

// The profile's own jitter buffer setting.
std::uint32_t configured_jitter_ms(const config::AoipConfig& cfg) {
    switch (cfg.profile) {
    case config::Profile::Mono:
        return cfg.mono.jitter_buffer_ms;
    case config::Profile::Stereo:
        return cfg.stereo.jitter_buffer_ms;
    case config::Profile::Mpx:
        break;
    }
    return cfg.mpx.jitter_buffer_ms;
}

// The jitter buffer's latency in the description.
std::string jitter_ms(const config::AoipConfig& cfg) {
    return std::to_string(jitter_latency_ms(cfg));
}

std::string sink(const config::AoipConfig& cfg) {
    return audio_sink(cfg.audio_out, describe::low_playback_properties(cfg));
}

std::string describe_mono(const config::AoipConfig& cfg) {
    auto in = srt_intake(cfg, "application/x-rtp,encoding-name=OPUS,payload=96");
    return in.head + " ! rtpjitterbuffer latency=" + jitter_ms(cfg) + jitter_options(cfg) +
           "rtpopusdepay ! opusdec ! audioconvert ! audioresample ! audio/x-raw,rate=" +
           std::to_string(cfg.mono.sample_rate) +
           ",channels=1 ! level message=true ! audioconvert ! " + sink(cfg) + in.tail;
}

std::string describe_stereo(const config::AoipConfig& cfg) {
    auto chain = stereo_depayloading(cfg.stereo);
    auto in = srt_intake(cfg, chain.caps);
    return in.head + " ! rtpjitterbuffer latency=" + jitter_ms(cfg) + jitter_options(cfg) +
           chain.depayloader + " ! " + chain.decoder +
           " ! audioconvert ! audioresample ! level message=true ! audioconvert ! " + sink(cfg) +
           in.tail;
}

// The repair streams of forward error correction, from each path into the decoder named
// "repair"; column repair only comes when the matrix has rows.
std::string repair_intakes(const config::NetworkConfig& net) {
    const std::string caps = " caps=application/x-rtp";
    std::string out;
    int pad = 0;
    auto add = [&](std::uint16_t offset, std::string_view suffix, std::string_view merge) {
        auto in = merged(net, "udpsrc port=", suffix, offset, caps, merge);
        out += " " + in.head + " ! repair.fec_" + std::to_string(pad++) + in.tail;
    };
    if (net.fec->rows > 0)
        add(describe::kColumnPortOffset, "_col", "colmerge");
    add(describe::kRowPortOffset, "_row", "rowmerge");
    return out;
}

// With forward error correction the decoder repairs in front of the jitter buffer, whose latency
// grows by the time a repair can take to come. The level element gives the receiver's meters and
// the link's silence alarm their figures.
std::string describe_mpx(const config::AoipConfig& cfg) {
    auto in = merged(cfg.network, "udpsrc port=", "", 0,
                     " caps=\"application/x-rtp,media=audio,payload=96,clock-rate=" +
                         std::to_string(cfg.mpx.sample_rate) + ",encoding-name=L16,channels=1\"",
                     "merge");
    bool fec = cfg.network.fec.has_value();
    return in.head + (fec ? " ! rtpst2022-1-fecdec name=repair" : "") +
           " ! rtpjitterbuffer latency=" +
           std::to_string(jitter_latency_ms(cfg) + describe::repair_window_ms(cfg)) +
           jitter_options(cfg) + "rtpL16depay ! audioconvert ! level message=true ! " + sink(cfg) +
           in.tail + (fec ? repair_intakes(cfg.network) : "");
}

} // namespace

std::string audio_sink(std::string_view device) {
    return audio_sink(device, {});
}

std::string audio_sink(std::string_view device, std::string_view properties) {
    auto name = common::trim_unicode(device);
    std::string buffers(properties);
    switch (describe::classify(name)) {
    case describe::DeviceKind::Auto:
        return "autoaudiosink";
    case describe::DeviceKind::Default:
        break;
    case describe::DeviceKind::Alsa:
        return "alsasink device=" + describe::property_value(name) + " sync=true" + buffers;
    case describe::DeviceKind::Serial:
        logger(kRxTarget)->warn(
            "Serial de sink PipeWire '{}' no soportado directamente; usando default", name);
        break;
    case describe::DeviceKind::Named:
        return "pulsesink device=\"" + describe::escape_quoted(name) + "\" sync=true" + buffers;
    }
    return "pulsesink device=default sync=true" + buffers;
}

std::uint32_t jitter_latency_ms(const config::AoipConfig& cfg) {
    if (!cfg.low_latency())
        return configured_jitter_ms(cfg);
    return std::min(configured_jitter_ms(cfg), describe::kLowJitterMs);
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

} // namespace corvane::pipeline::rx
