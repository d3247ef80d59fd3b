#include "pipeline/engine.hpp"

#include "common/text.hpp"
#include "pipeline/clock.hpp"
#include "pipeline/describe.hpp"
#include "pipeline/error.hpp"
#include "pipeline/log.hpp"
#include "pipeline/paths.hpp"
#include "pipeline/running.hpp"
#include "pipeline/telemetry.hpp"
#include "pipeline/rx.hpp"
#include "pipeline/tx.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace corvane::pipeline {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr guint kTickMs = 200;
// Back-off before a direction that ended by itself is started again: 1 s, doubling up to 10 s,
// from the first attempt again once a run has lasted a minute.
constexpr int kFirstBackoffSecs = 1;
constexpr int kMaxBackoffSecs = 10;
constexpr auto kHealthyRun = 60s;
// While a direction waits for a sound device to come back it tries every second, so that it plays
// again soon after the device returns, however long it was gone.
constexpr int kDeviceWaitSecs = 1;
// An SRT receiver whose sender vanished keeps the dead connection until SRT's own time-out (5 s);
// a jitter buffer that has passed nothing for this long after it had been passing packets makes
// the receiver listen again at once, so that it is ready when the sender returns.
constexpr auto kReceiveStall = 2s;
// How long a refused start may take to post its reason on the bus.
constexpr GstClockTime kRefusalWait = 100 * GST_MSECOND;

struct SourceRelease {
    void operator()(GSource* s) const noexcept {
        g_source_destroy(s);
        g_source_unref(s);
    }
};
using SourcePtr = std::unique_ptr<GSource, SourceRelease>;

const char* tag(Dir dir) { return dir == Dir::Tx ? "TX" : "RX"; }
const char* target(Dir dir) { return dir == Dir::Tx ? kTxTarget : kRxTarget; }

// How a start went: a start that cannot work as described (the description does not parse) is
// not tried again; one refused by the system (a device missing or busy) is.
struct StartFailure {
    PipelineError error;
    bool retry;
};

void mark_stopped(stats::SharedStats& stats) {
    stats.write([](stats::Stats& s) { s.mark_stopped(); });
}

// The name of the sound-server device a direction is configured for, when it names one: the
// direction must play into or capture from that device and no other. Empty for "default" and
// "auto", which follow whatever the sound server chooses.
std::string named_device(std::string_view configured) {
    auto name = common::trim_unicode(configured);
    if (describe::classify(name) != describe::DeviceKind::Named)
        return {};
    return std::string(name);
}

// The playing state was refused: the reason, if any, is an error message on the bus.
void log_refusal(GstBus* bus) {
    gst::MessagePtr message(gst_bus_timed_pop_filtered(bus, kRefusalWait, GST_MESSAGE_ERROR));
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

// One direction: what it was asked to run, and what runs now. Touched only on the engine thread.
struct Direction {
    Direction(Dir d, Engine::Impl* e) : dir(d), engine(e) {}

    Dir dir;
    Engine::Impl* engine; // the engine whose thread runs this direction's callbacks
    // The settings of the last start of this direction while it is wanted; empty once stopped.
    std::optional<config::AoipConfig> wanted;
    gst::PipelinePtr pipeline;
    SourcePtr bus_watch;
    SourcePtr ticker;
    SourcePtr retry;
    // The sound-server element and the device it must stay on (see named_device).
    gst::ElementPtr sound_element;
    std::string device;
    std::optional<clock::Adaptive> adaptive;
    // Restarts one failed path of a link sent or received over two paths, on its own.
    std::unique_ptr<paths::PathKeeper> keeper;
    int attempt = 0;
    Clock::time_point started_at;
    // The last end came from the sound device (missing, refused or moved away).
    bool device_fault = false;
    // Receive over SRT: the jitter buffer's last count of packets passed, and since when.
    bool srt_receive = false;
    std::uint64_t last_pushed = 0;
    Clock::time_point pushed_since;
    // The link figures of this direction, when the engine keeps them; the error that ended the
    // last run.
    std::optional<telemetry::Direction> link;
    std::string last_error;
};

struct Engine::Impl {
    Impl(stats::SharedStatsPtr s, stats::SharedLinkPtr link)
        : stats(std::move(s)), context(g_main_context_new()),
          loop(g_main_loop_new(context.get(), FALSE)) {
        if (link) {
            tx.link.emplace(telemetry::Dir::Tx, link);
            rx.link.emplace(telemetry::Dir::Rx, link);
        }
    }

    stats::SharedStatsPtr stats;
    gst::ContextPtr context;
    gst::LoopPtr loop;
    std::thread thread;
    Direction tx{Dir::Tx, this};
    Direction rx{Dir::Rx, this};

    struct Command {
        Cmd cmd;
        config::AoipConfig settings;
    };
    std::mutex queue_mutex;
    std::condition_variable handled_changed;
    std::deque<Command> queue;
    bool drain_scheduled = false;
    std::uint64_t sent = 0;
    std::uint64_t handled = 0;

    mutable std::mutex current_mutex;
    gst::ElementPtr current_tx;
    gst::ElementPtr current_rx;

    // --- commands (any thread) ---------------------------------------------------------------

    void push(Cmd cmd, config::AoipConfig settings) {
        bool schedule = false;
        {
            std::lock_guard lock(queue_mutex);
            queue.push_back({cmd, std::move(settings)});
            ++sent;
            schedule = !std::exchange(drain_scheduled, true);
        }
        if (schedule) {
            SourcePtr idle(g_idle_source_new());
            g_source_set_callback(idle.get(), &Impl::drain_cb, this, nullptr);
            g_source_attach(idle.get(), context.get());
            // The context keeps the source until it has run; the callback ends it.
            g_source_unref(idle.release());
        }
    }

    static gboolean drain_cb(gpointer self) {
        static_cast<Impl*>(self)->drain();
        return G_SOURCE_REMOVE;
    }

    // Every queued command, in order; each one's effects are complete before the next is taken.
    void drain() {
        for (;;) {
            std::optional<Command> next;
            {
                std::lock_guard lock(queue_mutex);
                if (queue.empty()) {
                    drain_scheduled = false;
                    return;
                }
                next = std::move(queue.front());
                queue.pop_front();
            }
            handle(*next);
            {
                std::lock_guard lock(queue_mutex);
                ++handled;
            }
            handled_changed.notify_all();
        }
    }

    void handle(Command& command) {
        switch (command.cmd) {
        case Cmd::Stop:
            halt(tx);
            halt(rx);
            mark_stopped(*stats);
            return;
        case Cmd::Start:
            start_mode(command.settings);
            return;
        }
    }

    // A start never touches the direction that the mode does not name; in the link record that
    // direction reads as not configured unless it still runs or waits from an earlier start.
    void start_mode(const config::AoipConfig& cfg) {
        for (Direction* d : {&tx, &rx}) {
            bool named = cfg.mode == config::Mode::Both ||
                         (cfg.mode == config::Mode::Tx) == (d->dir == Dir::Tx);
            if (!named && !d->wanted && d->link)
                d->link->unconfigured();
        }
        switch (cfg.mode) {
        case config::Mode::Tx:
            begin(tx, cfg);
            return;
        case config::Mode::Rx:
            begin(rx, cfg);
            return;
        case config::Mode::Both:
            begin(tx, cfg);
            begin(rx, cfg);
            return;
        }
    }

    // --- one direction (engine thread) --------------------------------------------------------

    // A direction asked for afresh: whatever ran or waited is replaced.
    void begin(Direction& d, const config::AoipConfig& cfg) {
        halt(d);
        d.wanted = cfg;
        d.attempt = 0;
        attempt_start(d);
    }

    // Stops what runs and cancels a pending attempt; the direction is no longer wanted.
    void halt(Direction& d) {
        d.retry.reset();
        bool was_configured = d.wanted.has_value();
        d.wanted.reset();
        d.attempt = 0;
        tear_down(d);
        if (d.link && was_configured)
            d.link->set_state(stats::LinkState::Stopped);
    }

    // The pipeline to the null state and everything watching it gone. The direction stays wanted.
    void tear_down(Direction& d) {
        if (d.link)
            d.link->detach();
        d.ticker.reset();
        d.bus_watch.reset();
        d.adaptive.reset();
        d.keeper.reset();
        d.sound_element.reset();
        if (d.pipeline) {
            gst::BusPtr bus(gst_element_get_bus(d.pipeline.get()));
            d.pipeline.reset(); // sets the null state
            // Messages left on the bus hold references to the pipeline; nobody reads them now.
            if (bus)
                gst_bus_set_flushing(bus.get(), TRUE);
        }
        publish(d);
    }

    void publish(Direction& d) {
        gst::ElementPtr ref = d.pipeline ? gst::add_ref(d.pipeline.get()) : gst::ElementPtr();
        std::lock_guard lock(current_mutex);
        (d.dir == Dir::Tx ? current_tx : current_rx) = std::move(ref);
    }

    // In mode "both" the transmit start is not the last of its command: its failure is logged
    // apart and leaves the record to the receive start.
    static bool last_of_command(const Direction& d) {
        return !(d.dir == Dir::Tx && d.wanted && d.wanted->mode == config::Mode::Both);
    }

    void attempt_start(Direction& d) {
        if (d.link)
            d.link->set_state(stats::LinkState::Starting, {}, static_cast<unsigned>(d.attempt));
        auto started = d.dir == Dir::Tx ? start_tx(d) : start_rx(d);
        if (started)
            return;
        d.last_error = started.error().error.message;
        auto log = logger(kControllerTarget);
        if (last_of_command(d)) {
            log->error("Pipeline error: {}", started.error().error.message);
            mark_stopped(*stats);
        } else {
            log->error("TX error: {}", started.error().error.message);
        }
        if (started.error().retry) {
            // The system refused the start: a device missing or busy, in practice.
            d.device_fault = true;
            schedule_retry(d);
        } else {
            d.wanted.reset();
            if (d.link)
                d.link->set_state(stats::LinkState::Stopped, d.last_error);
        }
    }

    std::expected<gst::PipelinePtr, StartFailure>
    build(Dir dir, const std::string& description, std::string parse_prefix) {
        // The passphrase of an encrypted link never reaches the log.
        logger(target(dir))->info("{} pipeline: {}", tag(dir), describe::for_log(description));
        auto parsed = running::parse(description);
        if (!parsed) {
            auto text = parsed.error();
            if (dir == Dir::Tx)
                return std::unexpected(StartFailure{{parse_prefix + text, text}, false});
            return std::unexpected(StartFailure{{std::move(parse_prefix), text}, false});
        }
        if (!GST_IS_PIPELINE(parsed->get())) {
            if (dir == Dir::Tx)
                return std::unexpected(StartFailure{{"downcast a Pipeline falló", {}}, false});
            return std::unexpected(StartFailure{{std::move(parse_prefix), {}}, false});
        }
        return gst::PipelinePtr(parsed->release());
    }

    std::expected<void, StartFailure> start_tx(Direction& d) {
        const auto& cfg = *d.wanted;
        auto built = build(Dir::Tx, tx::describe(cfg), "parse::launch TX falló: ");
        if (!built)
            return std::unexpected(built.error());
        gst::PipelinePtr pipeline = std::move(*built);
        if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
            return std::unexpected(
                StartFailure{{"Error iniciando pipeline TX", "StateChangeError"}, true});
        running_now(d, std::move(pipeline), cfg.audio_in, "pulsesrc");
        return {};
    }

    std::expected<void, StartFailure> start_rx(Direction& d) {
        const auto& cfg = *d.wanted;
        auto built = build(Dir::Rx, rx::describe(cfg), "Error construyendo pipeline RX");
        if (!built)
            return std::unexpected(built.error());
        gst::PipelinePtr pipeline = std::move(*built);
        if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            gst::BusPtr bus(gst_element_get_bus(pipeline.get()));
            log_refusal(bus.get());
            return std::unexpected(StartFailure{
                {"set_state Playing falló: StateChangeError", "StateChangeError"}, true});
        }
        d.adaptive.emplace(pipeline.get(), clock::start_latency_ms(cfg), cfg.mpx.target_fill_pct,
                           describe::repair_window_ms(cfg));
        running_now(d, std::move(pipeline), cfg.audio_out, "pulsesink");
        return {};
    }

    // A pipeline that has been set playing: the record says so, its bus is watched and its
    // ticker runs.
    void running_now(Direction& d, gst::PipelinePtr pipeline, std::string_view device,
                     const char* sound_factory) {
        stats->write([](stats::Stats& s) { s.mark_started(); });
        d.started_at = Clock::now();
        d.last_pushed = 0;
        d.srt_receive = d.dir == Dir::Rx && running::find_element(pipeline.get(), "srtsrc");
        d.device = named_device(device);
        if (!d.device.empty())
            d.sound_element = running::find_element(pipeline.get(), sound_factory);

        gst::BusPtr bus(gst_element_get_bus(pipeline.get()));
        d.bus_watch.reset(gst_bus_create_watch(bus.get()));
        // A bus source calls a GstBusFunc through the GSourceFunc slot, as GStreamer documents.
        GstBusFunc on_bus = &Impl::bus_cb;
        g_source_set_callback(d.bus_watch.get(), reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(on_bus)), &d,
                              nullptr);
        g_source_attach(d.bus_watch.get(), context.get());

        d.ticker.reset(g_timeout_source_new(kTickMs));
        g_source_set_callback(d.ticker.get(), &Impl::tick_cb, &d, nullptr);
        g_source_attach(d.ticker.get(), context.get());

        d.keeper = paths::PathKeeper::attach(pipeline.get(), context.get());
        d.pipeline = std::move(pipeline);
        publish(d);
        if (d.link) {
            d.link->attach(d.pipeline.get());
            d.link->set_state(stats::LinkState::Running);
        }
    }

    static gboolean bus_cb(GstBus*, GstMessage* message, gpointer data) {
        auto* d = static_cast<Direction*>(data);
        d->engine->on_message(*d, message);
        return G_SOURCE_CONTINUE;
    }

    static gboolean tick_cb(gpointer data) {
        auto* d = static_cast<Direction*>(data);
        d->engine->tick(*d);
        return G_SOURCE_CONTINUE;
    }

    static gboolean retry_cb(gpointer data) {
        auto* d = static_cast<Direction*>(data);
        auto* impl = d->engine;
        d->retry.reset();
        impl->attempt_start(*d);
        return G_SOURCE_REMOVE;
    }

    void on_message(Direction& d, GstMessage* m) {
        if (d.keeper && d.keeper->handles(m))
            return;
        // An element's latency changed (a decoder once its caps are known, the jitter buffer when
        // the latency loop moves it): the pipeline's latency is worked out again, or the sink
        // keeps syncing to the old figure and, with small buffers, plays every buffer late.
        if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_LATENCY && d.pipeline) {
            gst_bin_recalculate_latency(GST_BIN(d.pipeline.get()));
            return;
        }
        if (d.link)
            d.link->on_message(m);
        if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
            GError* raw = nullptr;
            gst_message_parse_error(m, &raw, nullptr);
            gst::ErrorPtr error(raw);
            d.last_error = error ? error->message : "";
            d.device_fault = from_sound_device(m);
        }
        if (running::store_levels(m, *stats))
            return;
        if (d.dir == Dir::Rx && receive_message(m))
            return;
        auto log = logger(target(d.dir));
        const char* eos = d.dir == Dir::Tx ? "TX: EOS" : "RX: EOS";
        const char* error = d.dir == Dir::Tx ? "TX error: " : "RX error: ";
        if (!running::ends_run(m, *log, eos, error, *stats))
            return;
        // An SRT listener ends its stream when its caller leaves; listening again at once costs
        // nothing and is what lets the caller back in, so that is not backed off.
        if (d.srt_receive && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS && d.wanted) {
            tear_down(d);
            attempt_start(d);
            return;
        }
        ended(d);
    }

    // The receive side's own messages: the jitter buffer's counters and quality of service.
    bool receive_message(GstMessage* m) {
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
        return false;
    }

    void tick(Direction& d) {
        if (d.link && d.keeper)
            d.link->protection(d.keeper->link_figures());
        if (d.link)
            d.link->tick();
        if (!on_configured_device(d))
            return;
        if (d.adaptive) {
            d.adaptive->tick(*stats);
            if (d.srt_receive && stalled(d)) {
                logger(kRxTarget)->warn("RX: sin paquetes desde hace {} s; se reinicia la recepción",
                                        std::chrono::duration_cast<std::chrono::seconds>(
                                            kReceiveStall)
                                            .count());
                // Listening again at once is what lets a returning sender in; nothing is lost by
                // not waiting, since the old connection carries nothing.
                d.last_error = "sin paquetes";
                d.device_fault = false;
                mark_stopped(*stats);
                tear_down(d);
                attempt_start(d);
            }
            return;
        }
        stats->write([](stats::Stats& s) {
            if (!s.running)
                return;
            s.bitrate_kbps = 3072.0f;
            s.update_uptime();
        });
    }

    // True once a jitter buffer that had been passing packets has passed none for kReceiveStall.
    bool stalled(Direction& d) {
        auto pushed = d.adaptive->pushed();
        auto now = Clock::now();
        if (pushed != d.last_pushed || d.last_pushed == 0) {
            d.last_pushed = pushed;
            d.pushed_since = now;
            return false;
        }
        return now - d.pushed_since >= kReceiveStall;
    }

    // An error posted by the capture or playback element.
    static bool from_sound_device(GstMessage* m) {
        if (!GST_IS_ELEMENT(GST_MESSAGE_SRC(m)))
            return false;
        GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(GST_MESSAGE_SRC(m)));
        if (!factory)
            return false;
        const char* name = gst_plugin_feature_get_name(factory);
        return g_str_has_prefix(name, "pulse") || g_str_has_prefix(name, "alsa") ||
               g_str_has_prefix(name, "pipewire");
    }

    // The device the sound element's stream is on now; empty until it is connected. pulsesink
    // follows a move of its stream in its "device" property, which costs nothing to read. Its
    // "current-device" asks the server twice, under the lock shared by every pulsesink of the
    // process and needed by their writes: every tick, that starved small playback buffers.
    // pulsesrc has no such property and a lock of its own; it is asked.
    gst::CharPtr device_now(Direction& d) {
        gchar* raw = nullptr;
        g_object_get(d.sound_element.get(), d.dir == Dir::Rx ? "device" : "current-device", &raw,
                     nullptr);
        gst::CharPtr current(raw);
        if (current && *current.get() == '\0')
            current.reset();
        return current;
    }

    // The sound server moves a stream whose device went away to another device, silently. A
    // direction configured for a named device must not play into or capture from another one: it
    // ends there, and waits for its device by retrying.
    bool on_configured_device(Direction& d) {
        if (!d.sound_element)
            return true;
        auto current = device_now(d);
        if (!current)
            return true;
        if (d.device == current.get())
            return true;
        logger(target(d.dir))
            ->warn("{}: el dispositivo '{}' no está disponible (el servidor de sonido lo movió a "
                   "'{}')",
                   tag(d.dir), d.device, current.get());
        d.last_error = "el dispositivo '" + d.device + "' no está disponible";
        d.device_fault = true;
        mark_stopped(*stats);
        ended(d);
        return false;
    }

    // A started direction ended by itself: it is started again after a back-off.
    void ended(Direction& d) {
        tear_down(d);
        if (d.wanted)
            schedule_retry(d);
        else if (d.link)
            d.link->set_state(stats::LinkState::Stopped, d.last_error);
    }

    void schedule_retry(Direction& d) {
        if (d.attempt > 0 && d.started_at != Clock::time_point{} &&
            Clock::now() - d.started_at >= kHealthyRun)
            d.attempt = 0;
        ++d.attempt;
        int shift = std::min(d.attempt - 1, 4);
        int secs = d.device_fault ? kDeviceWaitSecs
                                  : std::min(kFirstBackoffSecs << shift, kMaxBackoffSecs);
        logger(target(d.dir))
            ->warn("Reintentando {} en {} s (intento {})", tag(d.dir), secs, d.attempt);
        d.started_at = {};
        if (d.link)
            d.link->set_state(stats::LinkState::Retrying, d.last_error,
                              static_cast<unsigned>(d.attempt),
                              Clock::now() + std::chrono::seconds(secs));
        d.retry.reset(g_timeout_source_new(static_cast<guint>(secs) * 1000));
        g_source_set_callback(d.retry.get(), &Impl::retry_cb, &d, nullptr);
        g_source_attach(d.retry.get(), context.get());
    }
};

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::shared_ptr<Engine>, std::string> Engine::create(stats::SharedStatsPtr stats,
                                                                  stats::SharedLinkPtr link) {
    auto impl = std::make_unique<Impl>(std::move(stats), std::move(link));
    Impl* raw = impl.get();
    try {
        raw->thread = std::thread([raw] {
            // GStreamer objects built by the engine see its context as the thread default.
            g_main_context_push_thread_default(raw->context.get());
            g_main_loop_run(raw->loop.get());
            // Whatever still runs stops here, on the thread that owns it.
            raw->halt(raw->tx);
            raw->halt(raw->rx);
            g_main_context_pop_thread_default(raw->context.get());
        });
    } catch (const std::system_error&) {
        return std::unexpected(std::string("no thread for the pipeline engine"));
    }
    return std::shared_ptr<Engine>(new Engine(std::move(impl)));
}

Engine::~Engine() {
    // A quit before the loop runs would be lost: it is asked for from inside the loop.
    g_main_context_invoke(
        impl_->context.get(),
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        impl_->loop.get());
    if (impl_->thread.joinable())
        impl_->thread.join();
}

void Engine::send(Cmd cmd, config::AoipConfig settings) { impl_->push(cmd, std::move(settings)); }

bool Engine::settle(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->queue_mutex);
    auto goal = impl_->sent;
    return impl_->handled_changed.wait_for(lock, limit,
                                           [&] { return impl_->handled >= goal; });
}

gst::ElementPtr Engine::current(Dir dir) const {
    std::lock_guard lock(impl_->current_mutex);
    const auto& p = dir == Dir::Tx ? impl_->current_tx : impl_->current_rx;
    return p ? gst::add_ref(p.get()) : gst::ElementPtr();
}

} // namespace corvane::pipeline
