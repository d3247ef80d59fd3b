// The link gatherer against real pipelines on the test PulseAudio daemon, driven the way the
// engine drives it: one thread runs a GMainContext with each pipeline's bus watch and a 200 ms
// tick. Loss comes from a UDP relay in the test that drops a share of the datagrams it forwards.
// Everything that sends goes to 127.0.0.1.

#include "audio_pulse.hpp"
#include "log_capture.hpp"
#include "pipeline/engine.hpp"
#include "pipeline/gst.hpp"
#include "pipeline/log.hpp"
#include "pipeline/rx.hpp"
#include "pipeline/telemetry.hpp"
#include "pipeline/tx.hpp"
#include "stats/link.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <random>
#include <thread>

namespace {

using namespace corvane;
using namespace std::chrono_literals;
namespace gst = corvane::pipeline::gst;
namespace audio = corvane::testing::audio;
using pipeline::telemetry::Dir;
using pipeline::telemetry::Direction;
using pipeline::telemetry::Thresholds;
using stats::Alarm;
using stats::DirectionLink;
using stats::LinkState;
using testlog::LogCapture;
using testlog::LogRecord;

// Polls `done` every 50 ms until it holds. The deadline is checked only after a failed poll, so
// `done` always runs at least once, and a poll made just after the last sleep can still succeed up
// to 50 ms past `limit`.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// True when one direction's snapshot lists alarm `a`, found by a linear search of its alarm list.
bool has(const DirectionLink& d, Alarm a) {
    return std::find(d.alarms.begin(), d.alarms.end(), a) != d.alarms.end();
}

// The engine's part: a thread with its own main context, pipelines with bus watches feeding a
// Direction each, and one tick source for all of them.
class Driver {
  public:
    // The loop thread makes the new context its thread default and then runs the loop on it, so
    // jobs handed over by call() and every source attached to context_ run on that one thread. The
    // tick reads runs_ without a lock. That holds because runs_ changes only inside call() jobs,
    // which run on the same thread as the tick.
    Driver() : context_(g_main_context_new()), loop_(g_main_loop_new(context_.get(), FALSE)) {
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_.get());
            g_main_loop_run(loop_.get());
            g_main_context_pop_thread_default(context_.get());
        });
        call([this] {
            GSource* tick = g_timeout_source_new(200);
            g_source_set_callback(
                tick,
                [](gpointer self) -> gboolean {
                    // Each tick advances the figures of every running Direction. With no runs it
                    // does nothing, and G_SOURCE_CONTINUE keeps it firing every 200 ms.
                    for (auto& r : static_cast<Driver*>(self)->runs_)
                        r.direction->tick();
                    return G_SOURCE_CONTINUE;
                },
                this, nullptr);
            g_source_attach(tick, context_.get());
            // The context keeps its own reference once the source is attached, so dropping this
            // one leaves the tick alive as long as the context.
            g_source_unref(tick);
        });
    }
    // Runs are stopped while the loop still turns, because call() needs the loop to carry out the
    // job. stop_now erases the run it stops, so popping from the back ends the while loop. The
    // tests declare their Directions before the Driver, so the Driver is destroyed first and every
    // watch is gone before a Direction is.
    ~Driver() {
        call([this] {
            while (!runs_.empty())
                stop_now(runs_.back().direction);
        });
        g_main_loop_quit(loop_.get());
        thread_.join();
    }

    // Runs `f` on the driver's thread and waits for it.
    void call(std::function<void()> f) {
        // `job` and `done` live in this stack frame and are handed to the loop by address. That is
        // sound only because call() waits for the promise. An ASSERT failing inside `f` returns
        // from `f` alone, so the promise is still set and the caller carries on.
        std::promise<void> done;
        auto job = [&] {
            f();
            done.set_value();
        };
        // The calling thread neither owns the context nor has it as its thread default, so GLib
        // adds the function as a source on the context instead of calling it here. G_SOURCE_REMOVE
        // makes it run once.
        g_main_context_invoke(
            context_.get(),
            [](gpointer p) -> gboolean {
                (*static_cast<decltype(job)*>(p))();
                return G_SOURCE_REMOVE;
            },
            &job);
        done.get_future().wait();
    }

    // On the loop thread, in this order: the direction reads Starting, the pipeline is set
    // playing, a bus watch for `direction` is attached, the direction is attached and marked
    // Running, and only then is the run recorded for the tick. A parse error or a refused state
    // change ends the job at its ASSERT, and nothing is watched or recorded.
    void start(const std::string& description, Direction& direction) {
        call([&] {
            GError* error = nullptr;
            gst::PipelinePtr p(gst_parse_launch(description.c_str(), &error));
            ASSERT_EQ(error, nullptr) << error->message << "\n" << description;
            direction.set_state(LinkState::Starting);
            ASSERT_NE(gst_element_set_state(p.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE)
                << description;
            gst::BusPtr bus(gst_element_get_bus(p.get()));
            GSource* watch = gst_bus_create_watch(bus.get());
            // The watch keeps a raw pointer to `direction`; stop_now destroys the watch before the
            // run is dropped.
            g_source_set_callback(watch, G_SOURCE_FUNC(deliver), &direction, nullptr);
            g_source_attach(watch, context_.get());
            direction.attach(p.get());
            direction.set_state(LinkState::Running);
            runs_.push_back(Run{std::move(p), watch, &direction});
        });
    }

    // Synchronous: when it returns, the direction already reads Stopped, which the tests check at
    // once.
    void stop(Direction& direction) {
        call([&] { stop_now(&direction); });
    }

  private:
    // Bus-watch callback that hands each message to the Direction given at start();
    // G_SOURCE_CONTINUE keeps the watch.
    static gboolean deliver(GstBus*, GstMessage* m, gpointer direction) {
        static_cast<Direction*>(direction)->on_message(m);
        return G_SOURCE_CONTINUE;
    }

    // One started pipeline: the owned pipeline, its bus watch with the reference from its
    // creation, and the Direction it feeds.
    struct Run {
        gst::PipelinePtr pipeline;
        GSource* watch;
        Direction* direction;
    };

    // Finds the run by its Direction. An unknown or already stopped direction does nothing, so
    // stop() followed by the destructor stops nothing twice. The direction is detached and marked
    // Stopped before the watch is destroyed; erasing the run then releases the pipeline.
    void stop_now(Direction* direction) {
        auto it = std::find_if(runs_.begin(), runs_.end(),
                               [&](const Run& r) { return r.direction == direction; });
        if (it == runs_.end())
            return;
        direction->detach();
        direction->set_state(LinkState::Stopped);
        g_source_destroy(it->watch);
        g_source_unref(it->watch);
        runs_.erase(it);
    }

    gst::ContextPtr context_;
    gst::LoopPtr loop_;
    std::thread thread_;
    // Changed only on the loop thread, by call() jobs, and read there by the tick.
    std::vector<Run> runs_;
};

// A UDP relay on 127.0.0.1 that forwards datagrams to `target` and the answers back to the
// last sender, dropping the given share (percent) in both directions.
class Relay {
  public:
    // Both sockets bind to port 0 on loopback, so the kernel picks free ports. Connecting back_ to
    // `target` lets it use send and recv and limits what it accepts to the target. The thread
    // starts last, once both sockets and port_ are set.
    explicit Relay(std::uint16_t target) {
        front_ = bound_socket(0);
        back_ = bound_socket(0);
        sockaddr_in to = loopback(target);
        ::connect(back_, reinterpret_cast<sockaddr*>(&to), sizeof to);
        sockaddr_in self{};
        socklen_t len = sizeof self;
        getsockname(front_, reinterpret_cast<sockaddr*>(&self), &len);
        port_ = ntohs(self.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    // The 50 ms poll timeout bounds how long the join waits. The sockets close only after the
    // thread has ended, so it never polls a closed descriptor.
    ~Relay() {
        stop_ = true;
        thread_.join();
        ::close(front_);
        ::close(back_);
    }
    std::uint16_t port() const { return port_; }
    // Read for each datagram, so a change applies to the next one. 0 forwards everything and 100
    // drops everything, since the draw lies in 0..99.
    void drop_percent(int p) { drop_ = p; }

  private:
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    static int bound_socket(std::uint16_t port) {
        int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback(port);
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        return s;
    }
    void run() {
        // The fixed seed gives the same draws in every run, so the drop pattern depends only on
        // the order in which datagrams arrive.
        std::mt19937 random(7);
        std::uniform_int_distribution<int> percent(0, 99);
        sockaddr_in peer{};
        bool have_peer = false;
        // 64 KiB holds the largest UDP datagram, so none is truncated.
        char buf[65536];
        pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
        while (!stop_) {
            // A timeout or an error just goes round again, so a set stop_ is seen within about 50
            // ms.
            if (::poll(fds, 2, 50) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                socklen_t len = sizeof peer;
                // Every datagram from the front overwrites `peer`, even one that is then dropped,
                // so answers go to the most recent sender.
                auto n = ::recvfrom(front_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
                have_peer = true;
                // With drop_ at 5, draws 0 to 4 drop the datagram and 5 to 99 forward it: 5 in
                // every 100.
                if (n > 0 && percent(random) >= drop_)
                    ::send(back_, buf, static_cast<std::size_t>(n), 0);
            }
            if (fds[1].revents & POLLIN) {
                auto n = ::recv(back_, buf, sizeof buf, 0);
                // Answers that come before any sender has been heard are discarded. Answers draw
                // from the same generator, so their drops interleave with the forward ones.
                if (n > 0 && have_peer && percent(random) >= drop_)
                    ::sendto(front_, buf, static_cast<std::size_t>(n), 0,
                             reinterpret_cast<sockaddr*>(&peer), sizeof peer);
            }
        }
    }

    int front_ = -1, back_ = -1;
    std::uint16_t port_ = 0;
    // Atomic because the test thread writes these while the relay thread reads them.
    std::atomic<int> drop_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class Telemetry : public ::testing::Test {
  protected:
    // GStreamer is initialised once for the suite, before any pipeline is parsed.
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
    void SetUp() override {
        if (auto why = audio::pulse_unavailable())
            GTEST_SKIP() << *why;
    }

    // Thresholds short enough for a test; the figures behave the same at any length.
    static Thresholds quick() {
        // Only the silence hold and the loss window are shortened. The loss threshold keeps its
        // default, which the SRT test compares with.
        Thresholds t;
        t.silence_hold = 2s;
        t.loss_window = 3s;
        return t;
    }

    // Each call takes a fresh copy of the shared record; a side absent from it reads as a default
    // DirectionLink.
    DirectionLink tx() const { return link_->copy().tx.value_or(DirectionLink{}); }
    DirectionLink rx() const { return link_->copy().rx.value_or(DirectionLink{}); }

    std::shared_ptr<stats::SharedLink> link_ = std::make_shared<stats::SharedLink>();
};

// Same port for sending and listening on loopback, so the receiver gets the stream directly unless
// a test points the sender at a relay.
config::AoipConfig opus_link(const audio::NullSink& in, const audio::NullSink& out) {
    config::AoipConfig c;
    c.profile = config::Profile::Stereo;
    c.stereo.codec = config::Codec::Opus;
    c.stereo.bitrate_kbps = 128;
    c.audio_in = in.monitor();
    c.audio_out = out.name();
    c.network.destination_ip = "127.0.0.1";
    c.network.destination_port = audio::free_udp_port();
    c.network.listen_port = c.network.destination_port;
    return c;
}

TEST_F(Telemetry, OpusOverSrtMeasuredThenSilentThenFarEndGone) {
    audio::NullSink in("tele_in", 48000, 2), out("tele_out", 48000, 2);
    auto tone = std::make_unique<audio::Child>(audio::play_tone(in, 1000, 0.5));
    auto cfg = opus_link(in, out);
    // Both Directions write into the same shared record, one as its tx side and one as its rx
    // side.
    Direction sender(Dir::Tx, link_, quick()), receiver(Dir::Rx, link_, quick());
    Driver driver;
    driver.start(pipeline::rx::describe(cfg), receiver);
    driver.start(pipeline::tx::describe(cfg), sender);

    // Audio flowing end to end, then two seconds of steady figures, read at a moment when both
    // ends have current levels (a loaded machine can hold audio back for a second).
    ASSERT_TRUE(wait_until(
        [&] {
            // Audio has arrived once the receiver's jitter buffer has passed packets on and a bit
            // rate is measured.
            auto r = rx();
            return r.jitter_buffer && r.jitter_buffer->pushed > 0 && r.bitrate_kbps.value_or(0) > 0;
        },
        10s));
    std::this_thread::sleep_for(2s);
    // Both stereo channels have a current RMS reading.
    auto levels = [](const DirectionLink& d) {
        return d.audio.rms_dbfs.size() == 2 && d.audio.rms_dbfs[0] && d.audio.rms_dbfs[1];
    };
    // t and r come from one copy, so both ends' figures belong to the same moment.
    DirectionLink t, r;
    ASSERT_TRUE(wait_until(
        [&] {
            auto l = link_->copy();
            t = l.tx.value_or(DirectionLink{});
            r = l.rx.value_or(DirectionLink{});
            return levels(t) && levels(r);
        },
        5s));

    // Opus frames of 20 ms: 50 RTP headers of 12 bytes a second on top of the codec's rate.
    const double expected = 128 + 50 * 12 * 8 / 1000.0;
    // Worked: 128 + 50 × 12 × 8 / 1000 = 132.8 kbit/s; the 15 % margin accepts about 112.9 to
    // 152.7.
    std::printf("measured payload bit rate: tx %.1f kbit/s, rx %.1f kbit/s (expected %.1f)\n",
                t.bitrate_kbps.value_or(0), r.bitrate_kbps.value_or(0), expected);
    EXPECT_NEAR(*t.bitrate_kbps, expected, 0.15 * expected);
    EXPECT_NEAR(*r.bitrate_kbps, expected, 0.15 * expected);
    for (const auto* d : {&t, &r}) {
        EXPECT_EQ(d->state, LinkState::Running);
        EXPECT_EQ(d->srt_connected, true);
        ASSERT_TRUE(d->srt);
        EXPECT_TRUE(d->srt->rtt_ms);
        EXPECT_GT(d->srt->packets.value_or(0), 40u);
        // A missing loss figure reads as 1, so it fails instead of passing as 0.
        EXPECT_EQ(d->srt->lost.value_or(1), 0u);
        EXPECT_GT(d->srt->latency_ms.value_or(0), 0);
        EXPECT_TRUE(d->alarms.empty());
        ASSERT_EQ(d->audio.rms_dbfs.size(), 2u);
        ASSERT_TRUE(d->audio.rms_dbfs[0]);
        EXPECT_EQ(d->audio.clipped, 0u);
    }
    // A sine of amplitude 0.5: peak -6 dBFS, RMS -9 dBFS at the sender.
    EXPECT_NEAR(*t.audio.peak_dbfs[0], -6.0, 1.0);
    EXPECT_NEAR(*t.audio.rms_dbfs[1], -9.0, 1.0);
    ASSERT_TRUE(r.jitter_buffer);
    // The receiver's buffer latency equals the configured stereo jitter buffer length.
    EXPECT_EQ(r.jitter_buffer->latency_ms, cfg.stereo.jitter_buffer_ms);
    EXPECT_GT(r.jitter_buffer->pushed, 40u);
    EXPECT_EQ(r.loss_pct, 0.0);
    // Only the receiving side has a jitter buffer.
    EXPECT_FALSE(t.jitter_buffer);

    // The tone stops: both ends fall silent, each alarm logged once.
    LogCapture silence({pipeline::kTxTarget, pipeline::kRxTarget}); // from here on
    // Destroying the player takes the tone off the sink. The wait below allows the 2 s silence
    // hold plus 3 s.
    tone.reset();
    ASSERT_TRUE(wait_until([&] { return has(tx(), Alarm::Silence) && has(rx(), Alarm::Silence); },
                           quick().silence_hold + 3s));
    // Three more 200 ms ticks, so a silence alarm logged twice would show up in the count below.
    std::this_thread::sleep_for(600ms);
    for (const char* target : {pipeline::kTxTarget, pipeline::kRxTarget}) {
        auto lines = silence.texts(target);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) {
                                    return l.find(": alarma de silencio: ") != std::string::npos;
                                }),
                  1)
            << target;
    }
    // With the tone back, both alarm lists must empty within 5 s, and each end must log the end of
    // its alarm.
    tone = std::make_unique<audio::Child>(audio::play_tone(in, 1000, 0.5));
    ASSERT_TRUE(wait_until([&] { return tx().alarms.empty() && rx().alarms.empty(); }, 5s));
    // Matches the end line by its TX or RX prefix; the duration inside it varies and is not
    // checked.
    auto ended = [&](const char* target) {
        for (const auto& l : silence.texts(target))
            if (l.starts_with(std::string(target == pipeline::kTxTarget ? "TX" : "RX") +
                              ": fin de la alarma de silencio (duró "))
                return true;
        return false;
    };
    EXPECT_TRUE(ended(pipeline::kTxTarget));
    EXPECT_TRUE(ended(pipeline::kRxTarget));

    // The receiver goes away: the sender says so instead of running on as before.
    driver.stop(receiver);
    // stop() is synchronous, so the receiver reads Stopped at once and has no bit rate.
    EXPECT_EQ(rx().state, LinkState::Stopped);
    EXPECT_FALSE(rx().bitrate_kbps);
    // The sender gets up to 8 s to notice that the far end has left.
    ASSERT_TRUE(wait_until([&] { return tx().srt_connected == false; }, 8s));
    EXPECT_TRUE(silence.wait_for({spdlog::level::warn, pipeline::kTxTarget,
                                  "TX: SRT: el otro extremo se ha desconectado"}));
}

TEST_F(Telemetry, SrtRecoversFivePercentLossWithoutAlarm) {
    audio::NullSink in("tele_in", 48000, 2), out("tele_out", 48000, 2);
    auto tone = audio::play_tone(in, 440, 0.3);
    auto cfg = opus_link(in, out);
    // The sender is pointed at the relay, which forwards to the receiver's listen port. It drops 5
    // % in each direction, so the traffic going back is hit as well.
    Relay relay(cfg.network.listen_port);
    cfg.network.destination_port = relay.port();
    relay.drop_percent(5);
    Direction sender(Dir::Tx, link_, quick()), receiver(Dir::Rx, link_, quick());
    Driver driver;
    driver.start(pipeline::rx::describe(cfg), receiver);
    driver.start(pipeline::tx::describe(cfg), sender);

    // Retransmissions show that SRT met the loss. A whole loss window plus 500 ms then passes, so
    // the receiver's figure covers lossy time only.
    ASSERT_TRUE(wait_until([&] { return tx().srt && tx().srt->retransmitted.value_or(0) > 0; }, 10s));
    std::this_thread::sleep_for(quick().loss_window + 500ms);
    auto r = rx();
    std::printf("5 %% dropped: tx retransmitted %lu, rx SRT lost %lu, jitter buffer lost %lu\n",
                static_cast<unsigned long>(tx().srt->retransmitted.value_or(0)),
                static_cast<unsigned long>(r.srt ? r.srt->lost.value_or(0) : 0),
                static_cast<unsigned long>(r.jitter_buffer ? r.jitter_buffer->lost : 0));
    EXPECT_FALSE(has(r, Alarm::Loss));
    ASSERT_TRUE(r.loss_pct);
    // After SRT's repairs the reported loss stays within the default threshold, so no loss alarm
    // is raised.
    EXPECT_LE(*r.loss_pct, quick().loss_pct);
    ASSERT_TRUE(r.srt);
    EXPECT_GT(r.srt->lost.value_or(0), 0u); // SRT saw the gaps and filled them
}

TEST_F(Telemetry, LossAlarmOnUdpComesAndGoes) {
    LogCapture log({pipeline::kRxTarget});
    audio::NullSink in("tele_in", 48000, 1), out("tele_out", 48000, 1);
    auto tone = audio::play_tone(in, 1000, 0.5);
    config::AoipConfig cfg;
    cfg.profile = config::Profile::Mpx;
    cfg.mpx.sample_rate = 48000;
    cfg.mpx.jitter_buffer_ms = 200; // packets late on a loaded machine count as lost at 50 ms
    cfg.audio_in = in.monitor();
    cfg.audio_out = out.name();
    cfg.network.destination_ip = "127.0.0.1";
    cfg.network.listen_port = audio::free_udp_port();
    Relay relay(cfg.network.listen_port);
    cfg.network.destination_port = relay.port();
    Direction sender(Dir::Tx, link_, quick()), receiver(Dir::Rx, link_, quick());
    Driver driver;
    driver.start(pipeline::rx::describe(cfg), receiver);
    driver.start(pipeline::tx::describe(cfg), sender);

    // Waits for a loss figure and level readings at the receiver; on failure the message shows
    // which of them was missing.
    ASSERT_TRUE(wait_until([&] { return rx().loss_pct && !rx().audio.rms_dbfs.empty(); }, 8s))
        << rx().loss_pct.has_value() << " " << rx().audio.rms_dbfs.size() << " " << tx().audio.rms_dbfs.size();
    EXPECT_FALSE(has(rx(), Alarm::Loss));
    // The receiver's meters move: its description has a level element.
    ASSERT_EQ(rx().audio.rms_dbfs.size(), 1u);
    // A mono tone of amplitude 0.5 gives about -9 dBFS RMS at the far end, with 1.5 dB of margin.
    EXPECT_NEAR(rx().audio.rms_dbfs[0].value_or(-100), -9.0, 1.5);
    ASSERT_TRUE(rx().udp);
    EXPECT_GT(rx().udp->datagrams, 0u);
    EXPECT_GT(tx().udp.value_or(stats::UdpFigures{}).bytes, 0u);

    // A fifth of the datagrams are dropped from here on; the alarm must rise within one loss
    // window plus 2 s.
    relay.drop_percent(20);
    ASSERT_TRUE(wait_until([&] { return has(rx(), Alarm::Loss); }, quick().loss_window + 2s));
    std::this_thread::sleep_for(quick().loss_window); // a window of loss only
    auto r = rx();
    // Measured over a window of loss only, the share sits near the relay's 20 %, with 8 points of
    // margin.
    EXPECT_NEAR(r.loss_pct.value_or(0), 20, 8);
    EXPECT_TRUE(has(r, Alarm::Loss));
    EXPECT_GT(r.jitter_buffer->lost, 0u);
    EXPECT_FALSE(has(tx(), Alarm::Loss)); // judged on the receiving side only

    // With the loss gone, the alarm must clear within a window plus 3 s. Across the whole episode
    // exactly one start line and one end line are logged.
    relay.drop_percent(0);
    ASSERT_TRUE(wait_until([&] { return !has(rx(), Alarm::Loss); }, quick().loss_window + 3s));
    auto lines = log.texts(pipeline::kRxTarget);
    // Counts the captured receiver lines that begin with `prefix`.
    auto count = [&](std::string_view prefix) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.starts_with(prefix); });
    };
    EXPECT_EQ(count("RX: alarma de pérdida: "), 1);
    EXPECT_EQ(count("RX: fin de la alarma de pérdida (duró "), 1);
}

TEST_F(Telemetry, ClippedSamplesCountedByFormat) {
    struct Case {
        const char* source;
        const char* format;
        bool clips;
    } cases[] = {
        {"wave=square volume=1.0", "S16LE", true},
        {"wave=sine volume=0.5", "S16LE", false},
        {"wave=square volume=1.0", "F32LE", true},
        {"wave=square volume=1.0", "S32LE", true},
    };
    for (const auto& c : cases) {
        // Each case gets a Direction with default thresholds and its own Driver. The Driver,
        // declared second, is destroyed first at the end of each pass.
        Direction d(Dir::Tx, link_);
        Driver driver;
        // A live test source at 8 kHz mono in the case's sample format, a level element posting
        // messages, and a sink that keeps to real time.
        driver.start(std::string("audiotestsrc is-live=true ") + c.source +
                         " ! audio/x-raw,channels=1,rate=8000,format=" + c.format +
                         " ! level message=true ! fakesink sync=true",
                     d);
        // Waits until some reading has arrived, a clip count or a peak, then allows 500 ms more of
        // level messages before judging.
        ASSERT_TRUE(wait_until([&] { return tx().audio.clipped > 0 || !tx().audio.peak_dbfs.empty(); }, 5s));
        std::this_thread::sleep_for(500ms);
        // A full-scale square wave counts as clipped in all three formats; a half-scale sine does
        // not.
        EXPECT_EQ(tx().audio.clipped > 0, c.clips) << c.source << " " << c.format;
    }
}

TEST_F(Telemetry, StatesRetryCountdownAndUnconfigured) {
    LogCapture log({pipeline::kRxTarget});
    Direction d(Dir::Rx, link_);
    // A Direction that has set no state leaves its side of the record empty.
    EXPECT_FALSE(link_->copy().rx); // nothing said yet: not configured

    // Retrying with an error, attempt 2 and a retry 5 s ahead; the countdown read back against the
    // clock gets half a second of margin.
    d.set_state(LinkState::Retrying, "Error construyendo pipeline RX", 2,
                std::chrono::steady_clock::now() + 5s);
    auto r = rx();
    EXPECT_EQ(r.state, LinkState::Retrying);
    EXPECT_EQ(r.attempt, 2u);
    EXPECT_EQ(r.last_error, "Error construyendo pipeline RX");
    EXPECT_NEAR(stats::retry_in_secs(r, std::chrono::steady_clock::now()).value_or(0), 5, 0.5);
    EXPECT_EQ(r.alarms, std::vector<Alarm>{Alarm::Retrying});
    EXPECT_TRUE(log.wait_for({spdlog::level::warn, pipeline::kRxTarget,
                              "RX: alarma de reintento: intento 2"}));

    // Running clears the retry alarm and its countdown and logs the alarm's end, but keeps the
    // last error.
    d.set_state(LinkState::Running);
    r = rx();
    EXPECT_TRUE(r.alarms.empty());
    EXPECT_FALSE(stats::retry_in_secs(r, std::chrono::steady_clock::now()));
    EXPECT_EQ(r.last_error, "Error construyendo pipeline RX"); // the last error stays
    EXPECT_TRUE(log.wait_for({spdlog::level::info, pipeline::kRxTarget,
                              "RX: fin de la alarma de reintento (duró 0 s)"}));

    // unconfigured() removes the side from the record again, and the JSON shows it as null.
    d.unconfigured();
    EXPECT_FALSE(link_->copy().rx);
    EXPECT_NE(stats::to_json(link_->copy(), 0s).find("\"rx\":null"), std::string::npos);
}

// The engine keeps the record: a direction it runs, one it retries with the countdown, and both
// stopped by a stop; a direction the settings do not name reads as null.
TEST_F(Telemetry, TheEngineKeepsTheRecord) {
    audio::NullSink in("tele_in", 48000, 1);
    auto tone = audio::play_tone(in, 1000, 0.5);
    config::AoipConfig cfg;
    cfg.mode = config::Mode::Tx;
    cfg.profile = config::Profile::Mpx;
    cfg.mpx.sample_rate = 48000;
    cfg.audio_in = in.monitor();
    cfg.network.destination_ip = "127.0.0.1";
    cfg.network.destination_port = audio::free_udp_port();
    cfg.network.listen_port = audio::free_udp_port();
    auto stats = std::make_shared<stats::SharedStats>();
    // The engine writes into the shared record the fixture reads; the result of create is checked
    // before the engine is moved out of it.
    auto created = pipeline::Engine::create(stats, link_);
    ASSERT_TRUE(created);
    auto engine = std::move(*created);

    engine->send(pipeline::Cmd::Start, cfg);
    // Sending is under way once a bit rate is measured; 1.5 s more puts a whole second of sending
    // into the figure.
    ASSERT_TRUE(wait_until([&] { return tx().bitrate_kbps.value_or(0) > 0; }, 8s));
    std::this_thread::sleep_for(1500ms); // a whole second of sending in the measurement
    EXPECT_EQ(tx().state, LinkState::Running);
    // Tx mode names no receive side, so that side stays absent.
    EXPECT_FALSE(link_->copy().rx);
    // 48 kHz of 16-bit samples, one channel: 768 kbit/s of payload plus the RTP headers.
    EXPECT_NEAR(*tx().bitrate_kbps, 768 * 1.02, 768 * 0.15);

    // A second Start, now in Rx mode, leaves the running Tx side as it is, while the receive side
    // keeps retrying.
    auto receive = cfg;
    receive.mode = config::Mode::Rx;
    receive.audio_out = "hw:99,0"; // refused at every attempt
    engine->send(pipeline::Cmd::Start, receive);
    ASSERT_TRUE(wait_until([&] { return rx().state == LinkState::Retrying; }, 5s));
    auto r = rx();
    // Only the first attempt has failed so far, and the countdown to the next one is at most a
    // second.
    EXPECT_EQ(r.attempt, 1u);
    EXPECT_EQ(r.last_error, "set_state Playing falló: StateChangeError");
    EXPECT_EQ(r.alarms, std::vector<Alarm>{Alarm::Retrying});
    auto left = stats::retry_in_secs(r, std::chrono::steady_clock::now());
    ASSERT_TRUE(left);
    EXPECT_GT(*left, 0.0);
    EXPECT_LE(*left, 1.0);
    EXPECT_EQ(tx().state, LinkState::Running); // a receive start leaves the sender alone

    // Once the engine settles after Stop, both sides read Stopped with no alarms, and the sender's
    // bit rate is gone.
    engine->send(pipeline::Cmd::Stop);
    ASSERT_TRUE(engine->settle(5s));
    EXPECT_EQ(tx().state, LinkState::Stopped);
    EXPECT_EQ(rx().state, LinkState::Stopped);
    EXPECT_TRUE(rx().alarms.empty());
    EXPECT_FALSE(tx().bitrate_kbps);
}

} // namespace
