#include "pipeline/tx.hpp"

#include "common/text.hpp"
#include "pipeline/describe.hpp"
#include "pipeline/gst.hpp"
#include "pipeline/log.hpp"
#include "pipeline/running.hpp"

#include <chrono>
#include <thread>

namespace corvane::pipeline::tx {
namespace {

using config::Codec;

running::Slot PIPELINE;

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
           " ! rtpopuspay ! srtsink uri=" + srt_uri(cfg.network) +
           describe::srt_encryption(cfg.network);
}

std::string describe_stereo(const config::AoipConfig& cfg) {
    const auto& st = cfg.stereo;
    auto rate = st.codec == Codec::Opus ? opus_rate(st.sample_rate) : st.sample_rate;
    return audio_src(cfg.audio_in, 0) +
           " ! audioconvert ! audioresample ! audio/x-raw,channels=2 ! level message=true ! "
           "audioconvert ! audioresample ! audio/x-raw,rate=" +
           std::to_string(rate) + ",channels=2 ! " + codec_encoder(st.codec, st.bitrate_kbps) +
           " ! " + stereo_payloader(st.codec) + " ! srtsink uri=" + srt_uri(cfg.network) +
           describe::srt_encryption(cfg.network);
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

void watch_bus(gst::BusPtr bus, stats::SharedStatsPtr stats) {
    auto log = logger(kTxTarget);
    running::pump(bus.get(), [&](GstMessage* m) {
        if (running::store_levels(m, *stats))
            return true;
        return !running::ends_run(m, *log, "TX: EOS", "TX error: ", *stats);
    });
}

// Keeps the nominal bit rate and the uptime current while the record says running. It also ends
// once its own pipeline has been stopped, so that replacing a pipeline leaves no ticker behind.
void tick(gst::ElementPtr pipeline, stats::SharedStatsPtr stats) {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        GstState state = GST_STATE_NULL;
        gst_element_get_state(pipeline.get(), &state, nullptr, 0);
        if (state == GST_STATE_NULL)
            return;
        bool running = true;
        stats->write([&](stats::Stats& s) {
            running = s.running;
            if (!running)
                return;
            s.bitrate_kbps = 3072.0f;
            s.update_uptime();
        });
        if (!running)
            return;
    }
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

std::expected<void, PipelineError> start(const config::AoipConfig& cfg,
                                         stats::SharedStatsPtr stats) {
    stop();
    auto description = describe(cfg);
    logger(kTxTarget)->info("TX pipeline: {}", describe::for_log(description));

    auto parsed = running::parse(description);
    if (!parsed)
        return std::unexpected(
            PipelineError{"parse::launch TX falló: " + parsed.error(), parsed.error()});
    if (!GST_IS_PIPELINE(parsed->get()))
        return std::unexpected(PipelineError{"downcast a Pipeline falló", {}});
    gst::PipelinePtr pipeline(parsed->release());

    if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        return std::unexpected(PipelineError{"Error iniciando pipeline TX", "StateChangeError"});
    }
    gst::BusPtr bus(gst_element_get_bus(pipeline.get()));
    stats->write([](stats::Stats& s) { s.mark_started(); });

    auto ticker_ref = gst::add_ref(pipeline.get());
    if (!running::spawn([bus = std::move(bus), stats]() mutable {
            watch_bus(std::move(bus), std::move(stats));
        })) {
        return std::unexpected(PipelineError{"Error iniciando pipeline TX", "thread"});
    }
    running::keep_bus_messages(pipeline.get());
    PIPELINE.put(std::move(pipeline));
    running::spawn([p = std::move(ticker_ref), stats]() mutable {
        tick(std::move(p), std::move(stats));
    });
    return {};
}

void stop() { PIPELINE.stop(); }

gst::ElementPtr current() { return PIPELINE.peek(); }

} // namespace corvane::pipeline::tx
