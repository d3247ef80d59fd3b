// The engine in this process against real GStreamer pipelines and the test PulseAudio daemon:
// command order, failures and bus messages, retries, the adaptive loop on a real jitter buffer,
// and that threads and memory come back after many starts and stops.
// Everything that sends goes to 127.0.0.1 on a free port.

#include "log_capture.hpp"
#include "temp_home.hpp"
#include "pipeline/clock.hpp"
#include "pipeline/engine.hpp"
#include "pipeline/gst.hpp"
#include "pipeline/rx.hpp"
#include "pipeline/tx.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>

namespace {

using namespace corvane;
using namespace std::chrono_literals;
namespace gst = corvane::pipeline::gst;
using config::AoipConfig;
using testlog::LogCapture;
using testlog::LogRecord;

using test::free_udp_port;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// MPX at 48 kHz so that the test sinks take it as it is: capture from src_sink's monitor, send to
// 127.0.0.1, receive into dst_sink.
AoipConfig mpx_link() {
    AoipConfig c;
    c.profile = config::Profile::Mpx;
    c.mpx.sample_rate = 48000;
    c.audio_in = "src_sink.monitor";
    c.audio_out = "dst_sink";
    c.network.destination_ip = "127.0.0.1";
    c.network.destination_port = free_udp_port();
    c.network.listen_port = free_udp_port();
    return c;
}

GstState state_of(GstElement* e) {
    GstState state = GST_STATE_VOID_PENDING;
    gst_element_get_state(e, &state, nullptr, 0);
    return state;
}

void post(GstElement* pipeline, GstMessage* message) {
    gst::BusPtr bus(gst_element_get_bus(pipeline));
    gst_bus_post(bus.get(), message);
}

GstMessage* error_message(GstElement* src, const char* text) {
    GError* error = g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, text);
    auto* m = gst_message_new_error(GST_OBJECT(src), error, "some debug text");
    g_error_free(error);
    return m;
}

// A "level" element message with the given RMS values, as the level element posts it.
GstMessage* level_message(GstElement* src, std::initializer_list<double> values) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GValueArray* rms = g_value_array_new(static_cast<guint>(values.size()));
    for (double d : values) {
        GValue v = G_VALUE_INIT;
        g_value_init(&v, G_TYPE_DOUBLE);
        g_value_set_double(&v, d);
        g_value_array_append(rms, &v);
        g_value_unset(&v);
    }
    GValue boxed = G_VALUE_INIT;
    g_value_init(&boxed, g_value_array_get_type());
    g_value_take_boxed(&boxed, rms);
    G_GNUC_END_IGNORE_DEPRECATIONS
    GstStructure* s = gst_structure_new_empty("level");
    gst_structure_take_value(s, "rms", &boxed);
    return gst_message_new_element(GST_OBJECT(src), s);
}

class Engine : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("PULSE_SERVER"))
            GTEST_SKIP() << "PULSE_SERVER is not set: run through scripts/test, or source "
                            "tests/fixtures/pulse.sh && corvane_pulse_start";
        gst_init(nullptr, nullptr);
        auto created = pipeline::Engine::create(stats);
        ASSERT_TRUE(created);
        engine = std::move(*created);
    }
    void TearDown() override { engine.reset(); }

    void send(pipeline::Cmd cmd, AoipConfig cfg = {}) { engine->send(cmd, std::move(cfg)); }
    // Sends and waits until the engine has carried the command out.
    void run(pipeline::Cmd cmd, AoipConfig cfg = {}) {
        send(cmd, std::move(cfg));
        ASSERT_TRUE(engine->settle(5s));
    }
    gst::ElementPtr tx() const { return engine->current(pipeline::Dir::Tx); }
    gst::ElementPtr rx() const { return engine->current(pipeline::Dir::Rx); }

    // The texts the engine logged as the outcome of a start, all at level error.
    std::vector<std::string> controller_errors() const {
        std::vector<std::string> out;
        for (auto& r : log.records())
            if (r.target == pipeline::kControllerTarget) {
                EXPECT_EQ(r.level, spdlog::level::err) << r.text;
                out.push_back(r.text);
            }
        return out;
    }
    std::vector<std::string> retries(const char* target) const {
        std::vector<std::string> out;
        for (auto& r : log.records())
            if (r.target == target && r.text.starts_with("Reintentando")) {
                EXPECT_EQ(r.level, spdlog::level::warn) << r.text;
                out.push_back(r.text);
            }
        return out;
    }

    stats::SharedStatsPtr stats = std::make_shared<stats::SharedStats>();
    LogCapture log{pipeline::kControllerTarget, pipeline::kTxTarget, pipeline::kRxTarget,
                   pipeline::kClockTarget};
    pipeline::EnginePtr engine;
};

bool stopped_marked(const stats::Stats& s) {
    return !s.running && !s.started_at && s.uptime_secs == 0;
}

AoipConfig with_mode(AoipConfig c, config::Mode mode) {
    c.mode = mode;
    return c;
}

// --- Starts and their failures -----------------------------------------------------------------

TEST_F(Engine, TransmitStartsLogsTicksAndStops) {
    auto cfg = with_mode(mpx_link(), config::Mode::Tx);
    run(pipeline::Cmd::Start, cfg);
    EXPECT_EQ(log.records().at(0),
              (LogRecord{spdlog::level::info, pipeline::kTxTarget,
                         "TX pipeline: " + pipeline::tx::describe(cfg)}));
    EXPECT_TRUE(stats->copy().running);
    EXPECT_TRUE(wait_until([&] { return stats->copy().bitrate_kbps == 3072.0f; }, 2s));
    auto p = tx();
    ASSERT_TRUE(p);
    EXPECT_TRUE(wait_until([&] { return state_of(p.get()) == GST_STATE_PLAYING; }));
    run(pipeline::Cmd::Stop);
    EXPECT_FALSE(tx());
    EXPECT_EQ(state_of(p.get()), GST_STATE_NULL);
    EXPECT_TRUE(stopped_marked(stats->copy()));
    EXPECT_TRUE(controller_errors().empty());
}

// A description GStreamer cannot build needs the operator: it is reported once and not retried.
// A device that is missing or busy may come back: that start is retried.
TEST_F(Engine, StartFailuresAreReportedAndOnlyThoseTheSystemRefusedAreRetried) {
    struct Case {
        const char* name;
        config::Mode mode;
        std::function<void(AoipConfig&)> change;
        std::string error;
        const char* retry_target; // nullptr: not retried
    };
    const Case cases[] = {
        {"transmit, mono with a codec rtpopuspay cannot take", config::Mode::Tx,
         [](AoipConfig& c) {
             c.profile = config::Profile::Mono;
             c.mono.codec = config::Codec::Aac;
         },
         "Pipeline error: parse::launch TX falló: could not link avenc_aac", nullptr},
        {"transmit, missing ALSA device", config::Mode::Tx,
         [](AoipConfig& c) { c.audio_in = "hw:99,0"; }, "Pipeline error: Error iniciando pipeline TX",
         pipeline::kTxTarget},
        {"receive, a device name the sink refuses", config::Mode::Rx,
         [](AoipConfig& c) { c.audio_out = "\xff\xfe"; },
         "Pipeline error: Error construyendo pipeline RX", nullptr},
        {"receive, missing ALSA device", config::Mode::Rx,
         [](AoipConfig& c) { c.audio_out = "hw:99,0"; },
         "Pipeline error: set_state Playing falló: StateChangeError", pipeline::kRxTarget},
    };
    for (const auto& c : cases) {
        log.clear();
        auto cfg = with_mode(mpx_link(), c.mode);
        c.change(cfg);
        run(pipeline::Cmd::Start, cfg);
        auto errors = controller_errors();
        ASSERT_EQ(errors.size(), 1u) << c.name;
        EXPECT_TRUE(errors[0].starts_with(c.error)) << c.name << ": " << errors[0];
        EXPECT_TRUE(stopped_marked(stats->copy())) << c.name;
        EXPECT_FALSE(tx()) << c.name;
        EXPECT_FALSE(rx()) << c.name;
        if (c.retry_target) {
            EXPECT_EQ(retries(c.retry_target),
                      std::vector<std::string>{std::string("Reintentando ") +
                                               (c.mode == config::Mode::Tx ? "TX" : "RX") +
                                               " en 1 s (intento 1)"})
                << c.name;
        } else {
            EXPECT_TRUE(retries(pipeline::kTxTarget).empty() && retries(pipeline::kRxTarget).empty())
                << c.name;
        }
        run(pipeline::Cmd::Stop);
    }
    // The refused receive start logged the bus's reason with its debug text.
    auto rx_lines = log.texts(pipeline::kRxTarget);
    ASSERT_GE(rx_lines.size(), 2u);
    EXPECT_TRUE(rx_lines[1].starts_with("RX GST error: Could not open audio device for playback. — "))
        << rx_lines[1];
}

TEST_F(Engine, ReceiveBusMessagesReachTheRecord) {
    run(pipeline::Cmd::Start, mpx_link());
    auto p = rx();
    ASSERT_TRUE(p);

    auto* qos = gst_message_new_qos(GST_OBJECT(p.get()), TRUE, 0, 0, 0, 0);
    gst_message_set_qos_values(qos, 123456, 1.0, 1000000);
    post(p.get(), qos);
    EXPECT_TRUE(wait_until([&] { return stats->copy().latency_ms == 1.0f; }));

    post(p.get(), gst_message_new_element(
                      GST_OBJECT(p.get()),
                      gst_structure_new("GstRtpJitterBufferStats", "num-pushed", G_TYPE_UINT64,
                                        guint64{7001}, "num-lost", G_TYPE_UINT64, guint64{13},
                                        nullptr)));
    // The adaptive loop overwrites the counters at its next tick; the message's values show first.
    EXPECT_TRUE(wait_until([&] {
        auto s = stats->copy();
        return s.packets_rx == 7001 && s.packets_lost == 13;
    }));

    post(p.get(), level_message(p.get(), {-20.5}));
    EXPECT_TRUE(wait_until([&] {
        auto s = stats->copy();
        return s.level_l == -20.5f && s.level_r == -20.5f;
    }));
    post(p.get(), level_message(p.get(), {-10.0, -30.0}));
    EXPECT_TRUE(wait_until([&] {
        auto s = stats->copy();
        return s.level_l == -10.0f && s.level_r == -30.0f;
    }));
}

// --- A direction that ends by itself comes back -------------------------------------------------

struct DirectionCase {
    const char* name;
    config::Mode mode;
    pipeline::Dir dir;
    const char* target;
    const char* eos;
    const char* error;
    const char* tag;
};

const DirectionCase kDirections[] = {
    {"transmit", config::Mode::Tx, pipeline::Dir::Tx, pipeline::kTxTarget, "TX: EOS", "TX error: ",
     "TX"},
    {"receive", config::Mode::Rx, pipeline::Dir::Rx, pipeline::kRxTarget, "RX: EOS", "RX error: ",
     "RX"},
};

TEST_F(Engine, EndOfStreamAndErrorAreLoggedMarkedAndStartedAgainAfterABackOff) {
    for (const auto& d : kDirections) {
        for (bool eos : {true, false}) {
            log.clear();
            run(pipeline::Cmd::Start, with_mode(mpx_link(), d.mode));
            auto p = engine->current(d.dir);
            ASSERT_TRUE(p) << d.name;
            post(p.get(), eos ? gst_message_new_eos(GST_OBJECT(p.get()))
                              : error_message(p.get(), "Fallo de prueba"));
            LogRecord line = eos ? LogRecord{spdlog::level::info, d.target, d.eos}
                                 : LogRecord{spdlog::level::err, d.target,
                                             std::string(d.error) + "Fallo de prueba"};
            EXPECT_TRUE(log.wait_for(line)) << line.text;
            EXPECT_TRUE(log.wait_for({spdlog::level::warn, d.target,
                                      std::string("Reintentando ") + d.tag +
                                          " en 1 s (intento 1)"}));
            EXPECT_TRUE(stopped_marked(stats->copy())) << line.text;
            EXPECT_FALSE(engine->current(d.dir)) << "the failed pipeline is gone";
            EXPECT_EQ(state_of(p.get()), GST_STATE_NULL);
            // One second later the same settings run again, in a new pipeline.
            ASSERT_TRUE(wait_until([&] { return bool(engine->current(d.dir)); }, 3s)) << line.text;
            EXPECT_NE(engine->current(d.dir).get(), p.get());
            EXPECT_TRUE(stats->copy().running);
            run(pipeline::Cmd::Stop);
        }
    }
}

// The back-off doubles from 1 s up to 10 s; a stop cancels the pending attempt at once.
TEST_F(Engine, BackOffDoublesAndAStopCancelsIt) {
    run(pipeline::Cmd::Start, with_mode(mpx_link(), config::Mode::Rx));
    for (int attempt = 1; attempt <= 3; ++attempt) {
        ASSERT_TRUE(wait_until([&] { return bool(rx()); }, 6s)) << attempt;
        auto p = rx();
        post(p.get(), error_message(p.get(), "Fallo de prueba"));
        ASSERT_TRUE(wait_until([&] { return retries(pipeline::kRxTarget).size() == std::size_t(attempt); }))
            << attempt;
    }
    EXPECT_EQ(retries(pipeline::kRxTarget),
              (std::vector<std::string>{"Reintentando RX en 1 s (intento 1)",
                                        "Reintentando RX en 2 s (intento 2)",
                                        "Reintentando RX en 4 s (intento 3)"}));
    run(pipeline::Cmd::Stop);
    auto starts = log.texts(pipeline::kRxTarget).size();
    std::this_thread::sleep_for(4500ms);
    EXPECT_EQ(log.texts(pipeline::kRxTarget).size(), starts) << "no attempt after the stop";
    EXPECT_FALSE(rx());
}

// A direction waiting for its sound device tries every second, however long the device is gone.
TEST_F(Engine, AMissingDeviceIsTriedEverySecond) {
    auto cfg = with_mode(mpx_link(), config::Mode::Rx);
    cfg.audio_out = "hw:99,0"; // refused at every attempt
    run(pipeline::Cmd::Start, cfg);
    ASSERT_TRUE(wait_until([&] { return retries(pipeline::kRxTarget).size() >= 3; }, 6s));
    auto lines = retries(pipeline::kRxTarget);
    EXPECT_EQ(lines[0], "Reintentando RX en 1 s (intento 1)");
    EXPECT_EQ(lines[2], "Reintentando RX en 1 s (intento 3)");
}

// In mode "both" a fault restarts only the direction that failed; the other keeps its pipeline
// and its ticker.
TEST_F(Engine, BothRestartsOnlyTheDirectionThatFailed) {
    auto cfg = with_mode(mpx_link(), config::Mode::Both);
    run(pipeline::Cmd::Start, cfg);
    auto sending = tx();
    auto receiving = rx();
    ASSERT_TRUE(sending && receiving);
    post(sending.get(), error_message(sending.get(), "Fallo de prueba"));
    ASSERT_TRUE(log.wait_for({spdlog::level::warn, pipeline::kTxTarget,
                              "Reintentando TX en 1 s (intento 1)"}));
    ASSERT_TRUE(wait_until([&] { return tx() && tx().get() != sending.get(); }, 3s));
    EXPECT_EQ(rx().get(), receiving.get());
    EXPECT_NE(state_of(receiving.get()), GST_STATE_NULL);
    // The receive side's adaptive loop still writes the record.
    stats->write([](stats::Stats& s) { s.buffer_fill_pct = -1.0f; });
    EXPECT_TRUE(wait_until([&] { return stats->copy().buffer_fill_pct == 50.0f; }, 2s));
    EXPECT_TRUE(retries(pipeline::kRxTarget).empty());
}

// --- Command order ------------------------------------------------------------------------------

TEST_F(Engine, CommandsTakeEffectInTheOrderSent) {
    struct Case {
        const char* name;
        std::vector<pipeline::Cmd> commands;
    };
    using enum pipeline::Cmd;
    const Case cases[] = {
        {"start start stop", {Start, Start, Stop}},
        {"start stop start", {Start, Stop, Start}},
        {"stop start", {Stop, Start}},
        {"start start start stop", {Start, Start, Start, Stop}},
        {"start stop stop start", {Start, Stop, Stop, Start}},
    };
    auto cfg = with_mode(mpx_link(), config::Mode::Both);
    for (int round = 0; round < 3; ++round) {
        for (const auto& c : cases) {
            for (auto cmd : c.commands)
                send(cmd, cfg); // back to back, nothing awaited
            ASSERT_TRUE(engine->settle(5s)) << c.name;
            bool started = c.commands.back() == Start;
            EXPECT_EQ(bool(rx()), started) << c.name;
            EXPECT_EQ(bool(tx()), started) << c.name;
            EXPECT_EQ(stats->copy().running, started) << c.name;
            run(Stop);
        }
    }
    EXPECT_TRUE(controller_errors().empty());
}

TEST_F(Engine, ATransmitStartLeavesTheReceivePipelineRunning) {
    auto cfg = mpx_link();
    run(pipeline::Cmd::Start, with_mode(cfg, config::Mode::Rx));
    auto receiving = rx();
    run(pipeline::Cmd::Start, with_mode(cfg, config::Mode::Tx));
    auto first = tx();
    run(pipeline::Cmd::Start, with_mode(cfg, config::Mode::Tx)); // replaces the transmit pipeline
    ASSERT_TRUE(tx());
    EXPECT_NE(tx().get(), first.get());
    EXPECT_EQ(state_of(first.get()), GST_STATE_NULL);
    EXPECT_EQ(rx().get(), receiving.get());
    EXPECT_NE(state_of(receiving.get()), GST_STATE_NULL);
}

TEST_F(Engine, BothWithOneDirectionRefused) {
    auto failing_tx = with_mode(mpx_link(), config::Mode::Both);
    failing_tx.audio_in = "hw:99,0";
    run(pipeline::Cmd::Start, failing_tx);
    EXPECT_EQ(controller_errors(), std::vector<std::string>{"TX error: Error iniciando pipeline TX"});
    EXPECT_FALSE(tx());
    EXPECT_TRUE(rx());
    EXPECT_TRUE(stats->copy().running);
    run(pipeline::Cmd::Stop);

    log.clear();
    auto failing_rx = with_mode(mpx_link(), config::Mode::Both);
    failing_rx.audio_out = "hw:99,0";
    run(pipeline::Cmd::Start, failing_rx);
    EXPECT_EQ(controller_errors(),
              std::vector<std::string>{"Pipeline error: set_state Playing falló: StateChangeError"});
    EXPECT_TRUE(stopped_marked(stats->copy()));
    auto sending = tx();
    ASSERT_TRUE(sending);
    EXPECT_NE(state_of(sending.get()), GST_STATE_NULL);
}

// --- Adaptive latency on a real jitter buffer ----------------------------------------------
// An RTP L16 sender like the MPX transmit chain, dropping every n-th packet after the payloader so
// that the receiver sees a known share of losses (none when n is 0; n can change while it sends).
class LossySender {
  public:
    LossySender(std::uint16_t port, int drop_every) : drop_every_(drop_every) {
        GError* error = nullptr;
        pipeline_.reset(GST_ELEMENT(gst_object_ref_sink(gst_parse_launch(
            ("audiotestsrc is-live=true ! audio/x-raw,format=S16BE,rate=48000,channels=1 ! "
             "rtpL16pay pt=96 name=pay ! udpsink host=127.0.0.1 port=" + std::to_string(port))
                .c_str(),
            &error))));
        if (error)
            g_error_free(error);
        gst::ElementPtr pay(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "pay"));
        GstPad* pad = gst_element_get_static_pad(pay.get(), "src");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &LossySender::probe, this, nullptr);
        gst_object_unref(pad);
        gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
    }

    void drop_every(int n) { drop_every_ = n; }

  private:
    static GstPadProbeReturn probe(GstPad*, GstPadProbeInfo*, gpointer self) {
        auto* s = static_cast<LossySender*>(self);
        int n = ++s->sent_;
        int every = s->drop_every_;
        return every != 0 && n % every == 0 ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
    }
    std::atomic<int> drop_every_;
    std::atomic<int> sent_{0};
    gst::PipelinePtr pipeline_;
};

struct CorrectionLine {
    float fill;
    int latency;
    float delta;
};

std::vector<CorrectionLine> corrections(const LogCapture& log) {
    static const std::regex line(
        R"(Clock recovery: fill=(\d+\.\d)% → latency=(\d+)ms \(Δ([+-]\d+\.\d)ms\))");
    std::vector<CorrectionLine> out;
    for (auto& text : log.texts(pipeline::kClockTarget)) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(text, m, line)) << text;
        if (!m.empty())
            out.push_back({std::stof(m[1]), std::stoi(m[2]), std::stof(m[3])});
    }
    return out;
}

guint jitter_latency(GstElement* pipeline) {
    guint latency = 0;
    gst::IteratorPtr it(gst_bin_iterate_elements(GST_BIN(pipeline)));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it.get(), &item) == GST_ITERATOR_OK) {
        auto* e = GST_ELEMENT(g_value_get_object(&item));
        if (g_str_has_prefix(GST_OBJECT_NAME(e), "rtpjitterbuffer"))
            g_object_get(e, "latency", &latency, nullptr);
        g_value_reset(&item);
    }
    g_value_unset(&item);
    return latency;
}

class Adaptive : public Engine {
  protected:
    void SetUp() override {
        Engine::SetUp();
        pipeline::logger(pipeline::kClockTarget)->set_level(spdlog::level::debug);
    }
    void TearDown() override {
        pipeline::logger(pipeline::kClockTarget)->set_level(spdlog::level::info);
        Engine::TearDown();
    }
};

// Losses raise the latency: a fifth of the packets lost reads a fill of 10 %, two milliseconds a
// tick up from the profile's own jitter buffer; once the losses have left the five-second window
// the latency stays where it got to.
TEST_F(Adaptive, LossesRaiseTheLatencyAndItStaysOnceTheyEnd) {
    auto cfg = mpx_link();
    cfg.mpx.jitter_buffer_ms = 80;
    cfg.mpx.target_fill_pct = 50;
    run(pipeline::Cmd::Start, cfg);
    LossySender sender(cfg.network.listen_port, 5);

    ASSERT_TRUE(wait_until([&] { return corrections(log).size() >= 12; }, 10s));
    auto lines = corrections(log);
    double latency = 80;
    for (auto& l : lines) {
        EXPECT_NEAR(l.delta, -5.0 * (l.fill / 100.0 - 0.5), 0.051) << l.fill;
        latency = std::clamp(latency + l.delta, 10.0, 2000.0);
        EXPECT_NEAR(l.latency, latency, 1.0);
        EXPECT_LT(l.fill, 45.0f) << "losses read as a buffer running dry";
    }
    auto& last = lines.back();
    EXPECT_NEAR(last.fill, 10.0f, 5.0f);
    EXPECT_NEAR(last.delta, 2.0f, 0.3f);
    EXPECT_GT(last.latency, 80 + 15);
    auto s = stats->copy();
    EXPECT_LT(s.buffer_fill_pct, 20.0f);
    EXPECT_NEAR(static_cast<double>(s.packets_lost) /
                    static_cast<double>(s.packets_rx + s.packets_lost),
                0.2, 0.03);
    EXPECT_EQ(s.bitrate_kbps, 3072.0f);

    sender.drop_every(0);
    std::this_thread::sleep_for(6s); // the window forgets the losses
    auto settled = jitter_latency(rx().get());
    auto count = corrections(log).size();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(jitter_latency(rx().get()), settled);
    EXPECT_EQ(corrections(log).size(), count) << "no correction without losses";
    EXPECT_EQ(stats->copy().buffer_fill_pct, 50.0f);
    std::printf("[ measure  ] 20 %% loss: latency 80 -> %u ms, kept after the loss ended\n", settled);
}

TEST_F(Adaptive, TargetAboveTheFillRaisesTheLatencyHalfAMillisecondPerTick) {
    auto cfg = mpx_link();
    cfg.mpx.jitter_buffer_ms = 50;
    cfg.mpx.target_fill_pct = 60;
    run(pipeline::Cmd::Start, cfg);
    LossySender sender(cfg.network.listen_port, 0);

    ASSERT_TRUE(wait_until([&] { return corrections(log).size() >= 4; }));
    auto texts = log.texts(pipeline::kClockTarget);
    ASSERT_GE(texts.size(), 4u);
    EXPECT_EQ(texts[0], "Clock recovery: fill=50.0% → latency=51ms (Δ+0.5ms)");
    EXPECT_EQ(texts[1], "Clock recovery: fill=50.0% → latency=51ms (Δ+0.5ms)");
    EXPECT_EQ(texts[2], "Clock recovery: fill=50.0% → latency=52ms (Δ+0.5ms)");
    EXPECT_EQ(texts[3], "Clock recovery: fill=50.0% → latency=52ms (Δ+0.5ms)");
    EXPECT_TRUE(wait_until([&] { return stats->copy().packets_rx > 0; }));
    EXPECT_EQ(stats->copy().buffer_fill_pct, 50.0f);
}

// Nothing received, nothing to judge: a target away from the neutral fill moves nothing.
TEST_F(Adaptive, NoPacketsNoCorrection) {
    auto cfg = mpx_link();
    cfg.mpx.jitter_buffer_ms = 120;
    cfg.mpx.target_fill_pct = 30;
    run(pipeline::Cmd::Start, cfg);
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(corrections(log).empty());
    EXPECT_EQ(jitter_latency(rx().get()), 120u);
}

// --- Threads and memory -------------------------------------------------------------------------

long status_field(const char* name) {
    std::ifstream in("/proc/self/status");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == name) {
            in >> value;
            return value;
        }
        in.ignore(1 << 12, '\n');
    }
    return -1;
}
long thread_count() { return status_field("Threads:"); }
// Free memory kept by the allocator's arenas is given back first: thread churn leaves it
// scattered over per-thread arenas, where it is reused but not returned.
long rss_kib() {
    malloc_trim(0);
    return status_field("VmRSS:");
}
long heap_kib() {
    auto m = mallinfo2();
    return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}

// Thread count and memory after `cycles` runs of `cycle`, compared with those after a warm-up.
void expect_flat(const std::function<void()>& cycle, int cycles) {
    for (int i = 0; i < 10; ++i)
        cycle();
    std::this_thread::sleep_for(500ms);
    auto threads = thread_count();
    auto rss = rss_kib();
    auto heap = heap_kib();
    for (int i = 0; i < cycles; ++i)
        cycle();
    EXPECT_TRUE(wait_until([&] { return thread_count() <= threads; }, 3s))
        << thread_count() << " threads, " << threads << " after the warm-up";
    auto rss_grown = rss_kib() - rss;
    auto heap_grown = heap_kib() - heap;
    std::printf("[ measure  ] %d cycles: threads %ld -> %ld, RSS %+ld KiB, heap in use %+ld KiB\n",
                cycles, threads, thread_count(), rss_grown, heap_grown);
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's allocator holds freed blocks in quarantine and ignores malloc_trim, so
    // memory says nothing here; this build checks the threads and every access instead.
    (void)rss_grown;
    (void)heap_grown;
#else
    EXPECT_LT(rss_grown, 3 * 1024) << "KiB of resident memory gained";
    EXPECT_LT(heap_grown, 1024) << "KiB of heap gained";
#endif
}

std::size_t starts_logged(const LogCapture& log, const char* target, std::string_view prefix) {
    auto texts = log.texts(target);
    return static_cast<std::size_t>(std::count_if(
        texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(prefix); }));
}

class Leaks : public Engine {};

TEST_F(Leaks, StartStopCycles) {
    struct Case {
        const char* name;
        config::Mode mode;
        config::Profile profile;
    };
    const Case cases[] = {
        {"receive MPX", config::Mode::Rx, config::Profile::Mpx},
        {"transmit MPX", config::Mode::Tx, config::Profile::Mpx},
        {"stereo SRT link in mode both", config::Mode::Both, config::Profile::Stereo},
    };
    for (const auto& c : cases) {
        auto cfg = with_mode(mpx_link(), c.mode);
        cfg.profile = c.profile;
        cfg.network.destination_port = cfg.network.listen_port;
        std::printf("[ measure  ] %s\n", c.name);
        expect_flat(
            [&] {
                send(pipeline::Cmd::Start, cfg);
                run(pipeline::Cmd::Stop);
                ASSERT_FALSE(rx());
                ASSERT_FALSE(tx());
            },
            100);
    }
    EXPECT_TRUE(controller_errors().empty());
    for (auto& text : log.texts(pipeline::kRxTarget))
        EXPECT_FALSE(text.starts_with("RX error: ")) << text;
}

// Starts that replace a running pipeline, without a stop between, leave nothing behind.
TEST_F(Leaks, RepeatedStartsWithoutStop) {
    auto cfg = with_mode(mpx_link(), config::Mode::Both);
    expect_flat(
        [&] {
            for (int i = 0; i < 5; ++i)
                send(pipeline::Cmd::Start, cfg);
            run(pipeline::Cmd::Stop);
        },
        20);
    EXPECT_EQ(starts_logged(log, pipeline::kRxTarget, "RX pipeline: "), 150u);
}

// The engine is one thread of its own, whatever runs; GStreamer's streaming threads come and go
// with the pipelines.
TEST_F(Leaks, TheEngineIsOneThread) {
    auto cfg = with_mode(mpx_link(), config::Mode::Both);
    cfg.profile = config::Profile::Stereo;
    cfg.network.destination_port = cfg.network.listen_port;
    // A first link starts the process-wide threads of the libraries (SRT's, the sound server
    // client's), which stay whatever the engine does.
    run(pipeline::Cmd::Start, cfg);
    std::this_thread::sleep_for(500ms);
    run(pipeline::Cmd::Stop);
    engine.reset();
    std::this_thread::sleep_for(500ms);
    auto before = thread_count();
    auto created = pipeline::Engine::create(stats);
    ASSERT_TRUE(created);
    engine = std::move(*created);
    auto idle = thread_count();
    run(pipeline::Cmd::Start, cfg);
    std::this_thread::sleep_for(1s);
    auto linked = thread_count();
    for (int i = 0; i < 100; ++i) {
        send(pipeline::Cmd::Stop);
        send(pipeline::Cmd::Start, cfg);
    }
    ASSERT_TRUE(engine->settle(60s));
    std::this_thread::sleep_for(1s);
    auto after = thread_count();
    run(pipeline::Cmd::Stop);
    EXPECT_TRUE(wait_until([&] { return thread_count() <= idle; }, 3s));
    std::printf("[ measure  ] threads: %ld before the engine, %ld idle engine, %ld with a stereo link "
                "in mode both, %ld after 100 applies, %ld stopped\n",
                before, idle, linked, after, thread_count());
    EXPECT_EQ(idle - before, 1);
    // GStreamer's streaming and SRT's connection threads come and go with the link's state at the
    // moment of counting; what matters is that nothing accumulates over the applies (and the
    // count after the stop, checked above, is back to the idle engine's).
    EXPECT_LE(after, linked + 4);
}

} // namespace
