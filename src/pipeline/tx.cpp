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

std::string srt_uri(const config::NetworkConfig& net) {
    return describe::property_value("srt://" + net.destination_ip + ":" +
                                    std::to_string(net.destination_port));
}

std::string describe_mono(const config::AoipConfig& cfg) {
    return audio_src(cfg.audio_in, 0) +
           " ! audioconvert ! audioresample ! audio/x-raw,channels=1 ! level message=true ! "
           "audioconvert ! audioresample ! audio/x-raw,rate=" +
           std::to_string(opus_rate(cfg.mono.sample_rate)) + ",channels=1 ! " +
           codec_encoder(cfg.mono.codec, cfg.mono.bitrate_kbps) +
           " ! rtpopuspay ! srtsink uri=" + srt_uri(cfg.network);
}

std::string describe_stereo(const config::AoipConfig& cfg) {
    const auto& st = cfg.stereo;
    auto rate = st.codec == Codec::Opus ? opus_rate(st.sample_rate) : st.sample_rate;
    return audio_src(cfg.audio_in, 0) +
           " ! audioconvert ! audioresample ! audio/x-raw,channels=2 ! level message=true ! "
           "audioconvert ! audioresample ! audio/x-raw,rate=" +
           std::to_string(rate) + ",channels=2 ! " + codec_encoder(st.codec, st.bitrate_kbps) +
           " ! " + stereo_payloader(st.codec) + " ! srtsink uri=" + srt_uri(cfg.network);
}

std::string describe_mpx(const config::AoipConfig& cfg) {
    const auto& mpx = cfg.mpx;
    // One processing block, in microseconds.
    std::uint64_t buffer_time =
        mpx.sample_rate == 0 ? 0
                             : std::uint64_t{mpx.processing_samples} * 1000000 / mpx.sample_rate;
    auto rate = std::to_string(mpx.sample_rate);
    return audio_src(cfg.audio_in, buffer_time) + " ! audioconvert ! audio/x-raw,rate=" + rate +
           ",channels=1 ! level message=true ! audioconvert ! audio/x-raw,format=S16BE,rate=" +
           rate + ",channels=1 ! rtpL16pay pt=96 ! udpsink host=" +
           describe::property_value(cfg.network.destination_ip) +
           " port=" + std::to_string(cfg.network.destination_port);
}

} // namespace

std::string audio_src(std::string_view device, std::uint64_t buffer_time_us) {
    auto name = common::trim_unicode(device);
    switch (describe::classify(name)) {
    case describe::DeviceKind::Auto:
        return "autoaudiosrc";
    case describe::DeviceKind::Default:
        return "pulsesrc";
    case describe::DeviceKind::Alsa: {
        auto time = std::to_string(buffer_time_us);
        return "alsasrc device=" + describe::property_value(name) + " buffer-time=" + time +
               " latency-time=" + time;
    }
    case describe::DeviceKind::Serial:
        return "pipewiresrc target-object=" + std::string(name);
    case describe::DeviceKind::Named:
        break;
    }
    return "pulsesrc device=\"" + describe::escape_quoted(name) + "\"";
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
