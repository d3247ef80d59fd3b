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
    return {named(0) + port(net.listen_port) + caps + " ! funnel name=" + std::string(merge),
            " " + named(1) + port(*net.secondary_listen_port) + caps + " ! " +
                std::string(merge) + "."};
}

Intake srt_intake(const config::NetworkConfig& net, const std::string& caps) {
    return merged(net, "srtsrc uri=srt://:", "", 0, " ! " + caps, "merge");
}

std::string describe_mono(const config::AoipConfig& cfg) {
    auto in = srt_intake(cfg.network, "application/x-rtp,encoding-name=OPUS,payload=96");
    return in.head + " ! rtpjitterbuffer latency=" + std::to_string(cfg.mono.jitter_buffer_ms) +
           kJitterBuffer +
           "rtpopusdepay ! opusdec ! audioconvert ! audioresample ! audio/x-raw,rate=" +
           std::to_string(cfg.mono.sample_rate) +
           ",channels=1 ! level message=true ! audioconvert ! " + audio_sink(cfg.audio_out) +
           in.tail;
}

std::string describe_stereo(const config::AoipConfig& cfg) {
    auto chain = stereo_depayloading(cfg.stereo);
    auto in = srt_intake(cfg.network, chain.caps);
    return in.head + " ! rtpjitterbuffer latency=" + std::to_string(cfg.stereo.jitter_buffer_ms) +
           kJitterBuffer + chain.depayloader + " ! " + chain.decoder +
           " ! audioconvert ! audioresample ! level message=true ! audioconvert ! " +
           audio_sink(cfg.audio_out) + in.tail;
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
// grows by the time a repair can take to come.
std::string describe_mpx(const config::AoipConfig& cfg) {
    auto in = merged(cfg.network, "udpsrc port=", "", 0,
                     " caps=\"application/x-rtp,media=audio,payload=96,clock-rate=" +
                         std::to_string(cfg.mpx.sample_rate) + ",encoding-name=L16,channels=1\"",
                     "merge");
    bool fec = cfg.network.fec.has_value();
    return in.head + (fec ? " ! rtpst2022-1-fecdec name=repair" : "") +
           " ! rtpjitterbuffer latency=" +
           std::to_string(cfg.mpx.jitter_buffer_ms + describe::repair_window_ms(cfg)) +
           kJitterBuffer + "rtpL16depay ! audioconvert ! " + audio_sink(cfg.audio_out) + in.tail +
           (fec ? repair_intakes(cfg.network) : "");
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
