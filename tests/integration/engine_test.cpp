// The engine in this process against real GStreamer pipelines and the test PulseAudio daemon:
// failures and bus messages, the adaptive loop on a real jitter buffer, the controller's
// command handling, and that threads and memory come back after many starts and stops.
// Everything that sends goes to 127.0.0.1 on a free port.

#include "engine_threads.hpp"
#include "log_capture.hpp"
#include "temp_home.hpp"
#include "pipeline/clock.hpp"
#include "pipeline/controller.hpp"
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
    }
    void TearDown() override {
        // A controller whose handle the test has released may still be finishing a start, which
        // lands after a stop made here: stop again until every engine thread has ended.
        bool ended = false;
        for (int i = 0; i < 5 && !ended; ++i) {
            pipeline::tx::stop();
            pipeline::rx::stop();
            ended = test::engine_threads_end(1s);
        }
        EXPECT_TRUE(ended) << pipeline::running::threads_alive()
                           << " engine threads still run after a stop";
    }

    stats::SharedStatsPtr stats = std::make_shared<stats::SharedStats>();
    LogCapture log{pipeline::kControllerTarget, pipeline::kTxTarget, pipeline::kRxTarget,
                   pipeline::kClockTarget};
};

bool stopped_marked(const stats::Stats& s) {
    return !s.running && !s.started_at && s.uptime_secs == 0;
}

// --- Transmit -------------------------------------------------------------------------------

TEST_F(Engine, TransmitStartsLogsAndTicks) {
    auto cfg = mpx_link();
    ASSERT_TRUE(pipeline::tx::start(cfg, stats));
    EXPECT_EQ(log.records().at(0),
              (LogRecord{spdlog::level::info, pipeline::kTxTarget,
                         "TX pipeline: " + pipeline::tx::describe(cfg)}));
    EXPECT_TRUE(stats->copy().running);
    EXPECT_TRUE(wait_until([&] { return stats->copy().bitrate_kbps == 3072.0f; }, 2s));
    auto p = pipeline::tx::current();
    ASSERT_TRUE(p);
    EXPECT_TRUE(wait_until([&] { return state_of(p.get()) == GST_STATE_PLAYING; }));
    pipeline::tx::stop();
    EXPECT_FALSE(pipeline::tx::current());
    EXPECT_EQ(state_of(p.get()), GST_STATE_NULL);
    EXPECT_TRUE(stats->copy().running) << "stop leaves the record to the controller";
}

TEST_F(Engine, TransmitParseFailureStopsTheRunningPipelineFirst) {
    auto cfg = mpx_link();
    ASSERT_TRUE(pipeline::tx::start(cfg, stats));
    auto before = stats->copy();
    cfg.profile = config::Profile::Mono;
    cfg.mono.codec = config::Codec::Aac;
    auto result = pipeline::tx::start(cfg, stats);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with("parse::launch TX falló: could not link avenc_aac"))
        << result.error().message;
    EXPECT_FALSE(pipeline::tx::current());
    EXPECT_EQ(stats->copy().started_at, before.started_at) << "start leaves the record alone";
}

TEST_F(Engine, TransmitRefusedByAMissingDevice) {
    auto cfg = mpx_link();
    cfg.audio_in = "hw:99,0";
    auto result = pipeline::tx::start(cfg, stats);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Error iniciando pipeline TX");
    EXPECT_FALSE(pipeline::tx::current());
    EXPECT_FALSE(stats->copy().running);
}

TEST_F(Engine, TransmitErrorFromAMissingPulseDevice) {
    auto cfg = mpx_link();
    cfg.audio_in = "no_such_source";
    ASSERT_TRUE(pipeline::tx::start(cfg, stats)); // a live source fails only once playing
    EXPECT_TRUE(log.wait_for(
        {spdlog::level::err, pipeline::kTxTarget, "TX error: Failed to connect stream: No such entity"}));
    EXPECT_TRUE(wait_until([&] { return stopped_marked(stats->copy()); }));
}

// --- Receive --------------------------------------------------------------------------------

TEST_F(Engine, ReceiveParseFailure) {
    auto cfg = mpx_link();
    cfg.audio_out = "\xff\xfe"; // not UTF-8: the sink refuses the property value
    auto result = pipeline::rx::start(cfg, stats);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Error construyendo pipeline RX");
    EXPECT_NE(result.error().cause.find("could not set property"), std::string::npos);
    EXPECT_FALSE(pipeline::rx::current());
    EXPECT_FALSE(stats->copy().running);
}

TEST_F(Engine, ReceiveRefusedLogsTheBusError) {
    auto cfg = mpx_link();
    cfg.audio_out = "hw:99,0";
    auto result = pipeline::rx::start(cfg, stats);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "set_state Playing falló: StateChangeError");
    EXPECT_FALSE(pipeline::rx::current());
    EXPECT_FALSE(stats->copy().running);
    auto lines = log.texts(pipeline::kRxTarget);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "RX pipeline: " + pipeline::rx::describe(cfg));
    EXPECT_TRUE(lines[1].starts_with("RX GST error: Could not open audio device for playback. — "))
        << lines[1];
    EXPECT_NE(lines[1].find("hw:99,0"), std::string::npos) << "the debug text follows";
}

TEST_F(Engine, ReceiveBusMessagesReachTheRecord) {
    ASSERT_TRUE(pipeline::rx::start(mpx_link(), stats));
    auto p = pipeline::rx::current();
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

// --- Both directions --------------------------------------------------------------------------

struct Direction {
    const char* name;
    std::function<std::expected<void, pipeline::PipelineError>(const AoipConfig&,
                                                               stats::SharedStatsPtr)>
        start;
    std::function<void()> stop;
    std::function<gst::ElementPtr()> current;
    const char* target;
    const char* eos;
    const char* error;
};

const Direction kDirections[] = {
    {"transmit", pipeline::tx::start, pipeline::tx::stop, pipeline::tx::current,
     pipeline::kTxTarget, "TX: EOS", "TX error: "},
    {"receive", pipeline::rx::start, pipeline::rx::stop, pipeline::rx::current,
     pipeline::kRxTarget, "RX: EOS", "RX error: "},
};

TEST_F(Engine, EndOfStreamAndErrorMarkStoppedAndLeaveThePipelineInPlace) {
    for (const auto& d : kDirections) {
        for (bool eos : {true, false}) {
            ASSERT_TRUE(d.start(mpx_link(), stats)) << d.name;
            ASSERT_TRUE(stats->copy().running);
            auto p = d.current();
            post(p.get(), eos ? gst_message_new_eos(GST_OBJECT(p.get()))
                              : error_message(p.get(), "Fallo de prueba"));
            LogRecord line = eos ? LogRecord{spdlog::level::info, d.target, d.eos}
                                 : LogRecord{spdlog::level::err, d.target,
                                             std::string(d.error) + "Fallo de prueba"};
            EXPECT_TRUE(log.wait_for(line)) << line.text;
            EXPECT_TRUE(wait_until([&] { return stopped_marked(stats->copy()); })) << line.text;
            EXPECT_EQ(d.current().get(), p.get()) << "the failed pipeline stays in the slot";
            d.stop();
            EXPECT_FALSE(d.current());
            EXPECT_EQ(state_of(p.get()), GST_STATE_NULL);
        }
    }
}

// --- Adaptive latency on a real jitter buffer ----------------------------------------------

// An RTP L16 sender like the MPX transmit chain, dropping every n-th packet after the payloader so
// that the receiver sees a known share of losses (none when n is 0).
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

  private:
    static GstPadProbeReturn probe(GstPad*, GstPadProbeInfo*, gpointer self) {
        auto* s = static_cast<LossySender*>(self);
        int n = ++s->sent_;
        return s->drop_every_ != 0 && n % s->drop_every_ == 0 ? GST_PAD_PROBE_DROP
                                                              : GST_PAD_PROBE_OK;
    }
    int drop_every_;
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

TEST_F(Adaptive, TwentyPercentLossLowersTheLatencyToTheFloor) {
    auto cfg = mpx_link();
    cfg.mpx.jitter_buffer_ms = 50;
    cfg.mpx.target_fill_pct = 50;
    ASSERT_TRUE(pipeline::rx::start(cfg, stats));
    LossySender sender(cfg.network.listen_port, 5);

    ASSERT_TRUE(wait_until(
        [&] {
            auto lines = corrections(log);
            return lines.size() >= 3 && lines.back().latency == 10 && lines[lines.size() - 3].latency == 10;
        },
        20s));
    auto lines = corrections(log);
    double latency = 50;
    for (auto& l : lines) {
        EXPECT_NEAR(l.delta, -5.0 * (l.fill / 100.0 - 0.5), 0.051) << l.fill;
        latency = std::clamp(latency + l.delta, 10.0, 2000.0);
        EXPECT_NEAR(l.latency, latency, 1.0);
        EXPECT_GT(l.fill, 55.0f);
    }
    // Steady state: a fifth of the packets lost reads about 90 %, two milliseconds a tick.
    auto& last = lines.back();
    EXPECT_NEAR(last.fill, 90.0f, 5.0f);
    EXPECT_NEAR(last.delta, -2.0f, 0.3f);
    EXPECT_EQ(jitter_latency(pipeline::rx::current().get()), 10u);
    auto s = stats->copy();
    EXPECT_NEAR(s.buffer_fill_pct, 90.0f, 5.0f);
    EXPECT_GT(s.packets_lost, 0u);
    EXPECT_NEAR(static_cast<double>(s.packets_lost) / static_cast<double>(s.packets_rx + s.packets_lost), 0.2, 0.03);
    EXPECT_EQ(s.bitrate_kbps, 3072.0f);
}

TEST_F(Adaptive, TargetAboveTheFillRaisesTheLatencyHalfAMillisecondPerTick) {
    auto cfg = mpx_link();
    cfg.mpx.jitter_buffer_ms = 50;
    cfg.mpx.target_fill_pct = 60;
    ASSERT_TRUE(pipeline::rx::start(cfg, stats));
    LossySender sender(cfg.network.listen_port, 0);

    ASSERT_TRUE(wait_until([&] { return corrections(log).size() >= 4; }));
    auto texts = log.texts(pipeline::kClockTarget);
    ASSERT_GE(texts.size(), 4u);
    EXPECT_EQ(texts[0], "Clock recovery: fill=50.0% → latency=51ms (Δ+0.5ms)");
    EXPECT_EQ(texts[1], "Clock recovery: fill=50.0% → latency=51ms (Δ+0.5ms)");
    EXPECT_EQ(texts[2], "Clock recovery: fill=50.0% → latency=52ms (Δ+0.5ms)");
    EXPECT_EQ(texts[3], "Clock recovery: fill=50.0% → latency=52ms (Δ+0.5ms)");
    auto latency = jitter_latency(pipeline::rx::current().get());
    EXPECT_GE(latency, 52u);
    EXPECT_LE(latency, 54u);
    EXPECT_TRUE(wait_until([&] { return stats->copy().packets_rx > 0; }));
    EXPECT_EQ(stats->copy().buffer_fill_pct, 50.0f);
}

TEST_F(Adaptive, LoopEndsWhenTheRecordStopsRunning) {
    auto cfg = mpx_link();
    cfg.mpx.target_fill_pct = 60; // corrects at every tick while it runs
    ASSERT_TRUE(pipeline::rx::start(cfg, stats));
    ASSERT_TRUE(wait_until([&] { return !corrections(log).empty(); }));
    stats->write([](stats::Stats& s) { s.mark_stopped(); });
    std::this_thread::sleep_for(300ms);
    auto count = corrections(log).size();
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(corrections(log).size(), count);
}

// --- Controller --------------------------------------------------------------------------------

class Controller : public Engine {
  protected:
    pipeline::PipelineHandle launch(AoipConfig cfg) {
        auto handle = pipeline::launch(std::make_shared<config::SharedConfig>(std::move(cfg)), stats);
        EXPECT_TRUE(handle);
        return std::move(*handle);
    }
    // The texts the controller itself logged, all at level error.
    std::vector<std::string> controller_errors() const {
        std::vector<std::string> out;
        for (auto& r : log.records())
            if (r.target == pipeline::kControllerTarget) {
                EXPECT_EQ(r.level, spdlog::level::err) << r.text;
                out.push_back(r.text);
            }
        return out;
    }
};

TEST_F(Controller, StopWithNothingRunningMarksStopped) {
    stats->write([](stats::Stats& s) {
        s.mark_started();
        s.uptime_secs = 9;
        s.packets_rx = 5;
    });
    auto handle = launch(mpx_link());
    EXPECT_TRUE(handle.send(pipeline::Cmd::Stop));
    ASSERT_TRUE(wait_until([&] { return stopped_marked(stats->copy()); }));
    EXPECT_EQ(stats->copy().packets_rx, 5u);
    EXPECT_FALSE(pipeline::tx::current());
    EXPECT_FALSE(pipeline::rx::current());
    EXPECT_TRUE(controller_errors().empty());
}

TEST_F(Controller, TransmitStartLeavesTheReceivePipelineRunning) {
    auto cfg = mpx_link();
    ASSERT_TRUE(pipeline::rx::start(cfg, stats));
    auto receiving = pipeline::rx::current();
    cfg.mode = config::Mode::Tx;
    auto handle = launch(cfg);
    handle.send(pipeline::Cmd::Start);
    handle.send(pipeline::Cmd::Start); // replaces the transmit pipeline only
    ASSERT_TRUE(wait_until([&] {
        return log.texts(pipeline::kTxTarget).size() == 2 && pipeline::tx::current();
    }));
    EXPECT_EQ(pipeline::rx::current().get(), receiving.get());
    EXPECT_NE(state_of(receiving.get()), GST_STATE_NULL);
}

TEST_F(Controller, TwoReceiveStartsLeaveOnePipeline) {
    auto cfg = mpx_link();
    cfg.mode = config::Mode::Rx;
    auto handle = launch(cfg);
    handle.send(pipeline::Cmd::Start);
    ASSERT_TRUE(wait_until([&] { return bool(pipeline::rx::current()); }));
    auto first = pipeline::rx::current();
    handle.send(pipeline::Cmd::Start);
    ASSERT_TRUE(wait_until([&] {
        auto now = pipeline::rx::current();
        return now && now.get() != first.get();
    }));
    EXPECT_EQ(state_of(first.get()), GST_STATE_NULL);
    EXPECT_TRUE(stats->copy().running);
}

TEST_F(Controller, BothWithAFailingTransmitStillReceives) {
    auto cfg = mpx_link();
    cfg.mode = config::Mode::Both;
    cfg.audio_in = "hw:99,0";
    auto handle = launch(cfg);
    handle.send(pipeline::Cmd::Start);
    ASSERT_TRUE(wait_until([&] { return bool(pipeline::rx::current()); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(controller_errors(), std::vector<std::string>{"TX error: Error iniciando pipeline TX"});
    EXPECT_FALSE(pipeline::tx::current());
    EXPECT_TRUE(stats->copy().running);
}

TEST_F(Controller, BothWithAFailingReceiveMarksStoppedAndKeepsTransmitting) {
    auto cfg = mpx_link();
    cfg.mode = config::Mode::Both;
    cfg.audio_out = "hw:99,0";
    auto handle = launch(cfg);
    handle.send(pipeline::Cmd::Start);
    ASSERT_TRUE(wait_until([&] { return !controller_errors().empty(); }));
    EXPECT_EQ(controller_errors(),
              std::vector<std::string>{"Pipeline error: set_state Playing falló: StateChangeError"});
    EXPECT_TRUE(stopped_marked(stats->copy()));
    auto sending = pipeline::tx::current();
    ASSERT_TRUE(sending);
    EXPECT_NE(state_of(sending.get()), GST_STATE_NULL);
}

TEST_F(Controller, CommandsRunInOrderAndAReleasedHandleStillStarts) {
    auto cfg = mpx_link();
    cfg.mode = config::Mode::Rx;
    {
        auto handle = launch(cfg);
        handle.send(pipeline::Cmd::Start);
        handle.send(pipeline::Cmd::Stop);
        handle.send(pipeline::Cmd::Start);
    } // released with its commands still queued
    ASSERT_TRUE(wait_until([&] { return log.texts(pipeline::kRxTarget).size() == 2; }));
    ASSERT_TRUE(wait_until([&] { return stats->copy().running && pipeline::rx::current(); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(stats->copy().running) << "the pipeline started by a retired controller keeps running";
    EXPECT_TRUE(pipeline::rx::current());
}

TEST_F(Controller, SettingsAreReadAtEachStart) {
    auto cfg = mpx_link();
    cfg.mode = config::Mode::Rx;
    auto shared = std::make_shared<config::SharedConfig>(cfg);
    auto handle = pipeline::launch(shared, stats);
    ASSERT_TRUE(handle);
    handle->send(pipeline::Cmd::Start);
    ASSERT_TRUE(wait_until([&] { return log.texts(pipeline::kRxTarget).size() == 1; }));
    {
        std::lock_guard lock(shared->mutex);
        shared->value.network.listen_port = free_udp_port();
    }
    handle->send(pipeline::Cmd::Start);
    ASSERT_TRUE(wait_until([&] { return log.texts(pipeline::kRxTarget).size() == 2; }));
    EXPECT_EQ(log.texts(pipeline::kRxTarget)[1], "RX pipeline: " + pipeline::rx::describe(shared->copy()));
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

class Leaks : public Controller {};

TEST_F(Leaks, ReceiveStartStop) {
    auto cfg = mpx_link();
    expect_flat(
        [&] {
            ASSERT_TRUE(pipeline::rx::start(cfg, stats));
            pipeline::rx::stop();
        },
        100);
}

TEST_F(Leaks, TransmitStartStop) {
    auto cfg = mpx_link();
    expect_flat(
        [&] {
            ASSERT_TRUE(pipeline::tx::start(cfg, stats));
            pipeline::tx::stop();
        },
        100);
}

TEST_F(Leaks, SrtLinkStartStopThroughTheController) {
    auto cfg = mpx_link();
    cfg.mode = config::Mode::Both;
    cfg.profile = config::Profile::Stereo;
    cfg.network.destination_port = cfg.network.listen_port;
    auto handle = launch(cfg);
    std::size_t started = 0;
    expect_flat(
        [&] {
            handle.send(pipeline::Cmd::Start);
            handle.send(pipeline::Cmd::Stop);
            ++started;
            ASSERT_TRUE(wait_until([&] {
                return starts_logged(log, pipeline::kRxTarget, "RX pipeline: ") == started &&
                       stopped_marked(stats->copy()) && !pipeline::rx::current() &&
                       !pipeline::tx::current();
            }));
        },
        100);
    EXPECT_TRUE(controller_errors().empty());
    for (auto& text : log.texts(pipeline::kRxTarget))
        EXPECT_FALSE(text.starts_with("RX error: ")) << text;
}

// Starts that replace a running pipeline, without a stop between, leave no thread behind, even
// while the record stays marked running.
TEST_F(Leaks, RepeatedStartsWithoutStop) {
    auto cfg = mpx_link();
    expect_flat(
        [&] {
            for (int i = 0; i < 5; ++i) {
                ASSERT_TRUE(pipeline::tx::start(cfg, stats));
                ASSERT_TRUE(pipeline::rx::start(cfg, stats));
            }
            pipeline::tx::stop();
            pipeline::rx::stop();
        },
        20);
    EXPECT_TRUE(stats->copy().running);
}

} // namespace
