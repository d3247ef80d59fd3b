#include "pipeline/rx.hpp"

#include "common/text.hpp"
#include "pipeline/clock.hpp"
#include "pipeline/describe.hpp"
#include "pipeline/gst.hpp"
#include "pipeline/log.hpp"
#include "pipeline/running.hpp"

#include <algorithm>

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

std::string srt_source(const config::AoipConfig& cfg) {
    return "srtsrc uri=srt://:" + std::to_string(cfg.network.listen_port) +
           describe::srt_latency_property(cfg);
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
    return std::to_string(cfg.low_latency() ? jitter_latency_ms(cfg) : configured_jitter_ms(cfg));
}

std::string sink(const config::AoipConfig& cfg) {
    return audio_sink(cfg.audio_out, describe::low_playback_buffer(cfg));
}

std::string describe_mono(const config::AoipConfig& cfg) {
    return srt_source(cfg) +
           " ! application/x-rtp,encoding-name=OPUS,payload=96 ! rtpjitterbuffer latency=" +
           jitter_ms(cfg) + kJitterBuffer +
           "rtpopusdepay ! opusdec ! audioconvert ! audioresample ! audio/x-raw,rate=" +
           std::to_string(cfg.mono.sample_rate) +
           ",channels=1 ! level message=true ! audioconvert ! " + sink(cfg);
}

std::string describe_stereo(const config::AoipConfig& cfg) {
    auto chain = stereo_depayloading(cfg.stereo);
    return srt_source(cfg) + " ! " + chain.caps + " ! rtpjitterbuffer latency=" + jitter_ms(cfg) +
           kJitterBuffer + chain.depayloader + " ! " + chain.decoder +
           " ! audioconvert ! audioresample ! level message=true ! audioconvert ! " + sink(cfg);
}

std::string describe_mpx(const config::AoipConfig& cfg) {
    return "udpsrc port=" + std::to_string(cfg.network.listen_port) +
           " caps=\"application/x-rtp,media=audio,payload=96,clock-rate=" +
           std::to_string(cfg.mpx.sample_rate) +
           ",encoding-name=L16,channels=1\" ! rtpjitterbuffer latency=" + jitter_ms(cfg) +
           kJitterBuffer + "rtpL16depay ! audioconvert ! " + sink(cfg);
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

std::string audio_sink(std::string_view device) { return audio_sink(device, std::nullopt); }

std::string audio_sink(std::string_view device, const std::optional<describe::DeviceBuffer>& low) {
    auto name = common::trim_unicode(device);
    auto buffers = low ? describe::device_buffer_properties(*low) : std::string();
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
        return cfg.mpx.jitter_buffer_ms;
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

std::expected<void, PipelineError> start(const config::AoipConfig& cfg,
                                         stats::SharedStatsPtr stats) {
    stop();
    auto description = describe(cfg);
    logger(kRxTarget)->info("RX pipeline: {}", description);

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
