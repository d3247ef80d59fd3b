#include "pipeline/rx.hpp"

#include "common/text.hpp"
#include "pipeline/describe.hpp"
#include "pipeline/log.hpp"

namespace corvane::pipeline::rx {
namespace {

using config::Codec;

constexpr const char* kJitterBuffer = " do-lost=true do-retransmission=false ! ";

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

std::string srt_source(std::uint16_t port) { return "srtsrc uri=srt://:" + std::to_string(port); }

std::string describe_mono(const config::AoipConfig& cfg) {
    return srt_source(cfg.network.listen_port) +
           " ! application/x-rtp,encoding-name=OPUS,payload=96 ! rtpjitterbuffer latency=" +
           std::to_string(cfg.mono.jitter_buffer_ms) + kJitterBuffer +
           "rtpopusdepay ! opusdec ! audioconvert ! audioresample ! audio/x-raw,rate=" +
           std::to_string(cfg.mono.sample_rate) +
           ",channels=1 ! level message=true ! audioconvert ! " + audio_sink(cfg.audio_out);
}

std::string describe_stereo(const config::AoipConfig& cfg) {
    auto chain = stereo_depayloading(cfg.stereo);
    return srt_source(cfg.network.listen_port) + " ! " + chain.caps +
           " ! rtpjitterbuffer latency=" + std::to_string(cfg.stereo.jitter_buffer_ms) +
           kJitterBuffer + chain.depayloader + " ! " + chain.decoder +
           " ! audioconvert ! audioresample ! level message=true ! audioconvert ! " +
           audio_sink(cfg.audio_out);
}

// The level element gives the receiver's meters and the link's silence alarm their figures.
std::string describe_mpx(const config::AoipConfig& cfg) {
    return "udpsrc port=" + std::to_string(cfg.network.listen_port) +
           " caps=\"application/x-rtp,media=audio,payload=96,clock-rate=" +
           std::to_string(cfg.mpx.sample_rate) +
           ",encoding-name=L16,channels=1\" ! rtpjitterbuffer latency=" +
           std::to_string(cfg.mpx.jitter_buffer_ms) + kJitterBuffer +
           "rtpL16depay ! audioconvert ! level message=true ! " + audio_sink(cfg.audio_out);
}

} // namespace

std::string audio_sink(std::string_view device) {
    auto name = common::trim_unicode(device);
    switch (describe::classify(name)) {
    case describe::DeviceKind::Auto:
        return "autoaudiosink";
    case describe::DeviceKind::Default:
        break;
    case describe::DeviceKind::Alsa:
        return "alsasink device=" + describe::property_value(name) + " sync=true";
    case describe::DeviceKind::Serial:
        logger(kRxTarget)->warn(
            "Serial de sink PipeWire '{}' no soportado directamente; usando default", name);
        break;
    case describe::DeviceKind::Named:
        return "pulsesink device=\"" + describe::escape_quoted(name) + "\" sync=true";
    }
    return "pulsesink device=default sync=true";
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
