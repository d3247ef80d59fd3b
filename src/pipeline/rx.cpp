#include "pipeline/rx.hpp"

#include "common/text.hpp"
#include "pipeline/clock.hpp"
#include "pipeline/describe.hpp"
#include "pipeline/gst.hpp"
#include "pipeline/log.hpp"
#include "pipeline/running.hpp"

namespace corvane::pipeline::rx {
namespace {

using config::Codec;

running::Slot PIPELINE;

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
    return srt_source(cfg.network.listen_port) + describe::srt_encryption(cfg.network) +
           " ! application/x-rtp,encoding-name=OPUS,payload=96 ! rtpjitterbuffer latency=" +
           std::to_string(cfg.mono.jitter_buffer_ms) + kJitterBuffer +
           "rtpopusdepay ! opusdec ! audioconvert ! audioresample ! audio/x-raw,rate=" +
           std::to_string(cfg.mono.sample_rate) +
           ",channels=1 ! level message=true ! audioconvert ! " + audio_sink(cfg.audio_out);
}

std::string describe_stereo(const config::AoipConfig& cfg) {
    auto chain = stereo_depayloading(cfg.stereo);
    return srt_source(cfg.network.listen_port) + describe::srt_encryption(cfg.network) + " ! " +
           chain.caps +
           " ! rtpjitterbuffer latency=" + std::to_string(cfg.stereo.jitter_buffer_ms) +
           kJitterBuffer + chain.depayloader + " ! " + chain.decoder +
           " ! audioconvert ! audioresample ! level message=true ! audioconvert ! " +
           audio_sink(cfg.audio_out);
}

std::string describe_mpx(const config::AoipConfig& cfg) {
    return "udpsrc port=" + std::to_string(cfg.network.listen_port) +
           " caps=\"application/x-rtp,media=audio,payload=96,clock-rate=" +
           std::to_string(cfg.mpx.sample_rate) +
           ",encoding-name=L16,channels=1\" ! rtpjitterbuffer latency=" +
           std::to_string(cfg.mpx.jitter_buffer_ms) + kJitterBuffer +
           "rtpL16depay ! audioconvert ! " + audio_sink(cfg.audio_out);
}

void watch_bus(gst::BusPtr bus, stats::SharedStatsPtr stats) {
    auto log = logger(kRxTarget);
    running::pump(bus.get(), [&](GstMessage* m) {
        if (running::store_levels(m, *stats))
            return true;
        if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ELEMENT &&
            gst_message_has_name(m, "GstRtpJitterBufferStats")) {
            const GstStructure* s = gst_message_get_structure(m);
            auto lost = running::u64_field(s, "num-lost");
            auto pushed = running::u64_field(s, "num-pushed");
            stats->write([&](stats::Stats& st) {
                st.packets_rx = pushed;
                st.packets_lost = lost;
            });
            return true;
        }
        if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_QOS) {
            gint64 jitter = 0;
            gdouble proportion = 0;
            gint quality = 0;
            gst_message_parse_qos_values(m, &jitter, &proportion, &quality);
            auto latency = static_cast<float>(quality) / 1000000.0f;
            stats->write([&](stats::Stats& st) { st.latency_ms = latency; });
            return true;
        }
        return !running::ends_run(m, *log, "RX: EOS", "RX error: ", *stats);
    });
}

// The playing state was refused: the reason, if any, comes as an error message on the bus.
void log_refusal(GstBus* bus) {
    gst::MessagePtr message(gst_bus_timed_pop_filtered(bus, 2 * GST_SECOND, GST_MESSAGE_ERROR));
    if (!message)
        return;
    GError* raw = nullptr;
    gchar* raw_debug = nullptr;
    gst_message_parse_error(message.get(), &raw, &raw_debug);
    gst::ErrorPtr error(raw);
    gst::CharPtr debug(raw_debug);
    logger(kRxTarget)->error("RX GST error: {} — {}", error ? error->message : "",
                             debug ? debug.get() : "");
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

std::expected<void, PipelineError> start(const config::AoipConfig& cfg,
                                         stats::SharedStatsPtr stats) {
    stop();
    auto description = describe(cfg);
    logger(kRxTarget)->info("RX pipeline: {}", describe::for_log(description));

    auto parsed = running::parse(description);
    if (!parsed)
        return std::unexpected(PipelineError{"Error construyendo pipeline RX", parsed.error()});
    if (!GST_IS_PIPELINE(parsed->get()))
        return std::unexpected(PipelineError{"Error construyendo pipeline RX", {}});
    gst::PipelinePtr pipeline(parsed->release());

    auto change = gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    gst::BusPtr bus(gst_element_get_bus(pipeline.get()));
    if (change == GST_STATE_CHANGE_FAILURE) {
        log_refusal(bus.get());
        return std::unexpected(
            PipelineError{"set_state Playing falló: StateChangeError", "StateChangeError"});
    }
    stats->write([](stats::Stats& s) { s.mark_started(); });

    if (!running::spawn([bus = std::move(bus), stats]() mutable {
            watch_bus(std::move(bus), std::move(stats));
        })) {
        return std::unexpected(PipelineError{"set_state Playing falló: StateChangeError", "thread"});
    }
    running::keep_bus_messages(pipeline.get());
    if (!running::spawn([p = gst::add_ref(pipeline.get()), stats,
                         latency = cfg.mpx.jitter_buffer_ms,
                         target = cfg.mpx.target_fill_pct]() mutable {
            clock::run_adaptive(p.release(), std::move(stats), latency, target);
        })) {
        running::halt(pipeline.get());
        return std::unexpected(PipelineError{"set_state Playing falló: StateChangeError", "thread"});
    }
    PIPELINE.put(std::move(pipeline));
    return {};
}

void stop() { PIPELINE.stop(); }

gst::ElementPtr current() { return PIPELINE.peek(); }

} // namespace corvane::pipeline::rx
