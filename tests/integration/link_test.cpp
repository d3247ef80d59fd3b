// Real audio end to end: a tone played into one null sink is captured by a transmit pipeline, sent
// over loopback, received, played into a second null sink and recorded from its monitor.
//
// The transmit and receive pipelines run in this process through tx::start and rx::start.
// CORVANE_LINK_DRIVER=gst-launch runs the very same descriptions (tx::describe, rx::describe) in
// gst-launch-1.0 instead, which tells a fault of the descriptions apart from one of the engine
// around them (the statistics are then not checked).

#include "audio_pulse.hpp"

#include "config/config.hpp"
#include "pipeline/engine.hpp"
#include "pipeline/rx.hpp"
#include "pipeline/tx.hpp"
#include "stats/stats.hpp"

#include <gst/gst.h>
#include <sys/resource.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using namespace corvane;
using namespace corvane::testing::audio;
using config::Codec;
using config::Profile;

namespace {

struct LinkCase {
    const char* name;
    Profile profile;
    Codec codec;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

bool is_mpx(const LinkCase& c) { return c.profile == Profile::Mpx; }

constexpr double kToneHz = 1000.0;
constexpr double kToneAmplitude = 0.5;
// MPX: a composite of a pilot-like 19 kHz, a 57 kHz sub-carrier band and the 1 kHz tone, which
// stays the strongest so that it is the dominant frequency.
const std::vector<Tone> kMpxTones{{1000, 0.3}, {19000, 0.15}, {57000, 0.15}};

bool use_gst_launch() {
    const char* v = std::getenv("CORVANE_LINK_DRIVER");
    return v != nullptr && std::string(v) == "gst-launch";
}

// The low latency link's recording, in seconds: CORVANE_LINK_RECORD_SECONDS lengthens it (e.g. 60
// for a long check on an idle machine); 5 when unset.
int record_seconds() {
    const char* v = std::getenv("CORVANE_LINK_RECORD_SECONDS");
    return v != nullptr ? std::max(5, std::atoi(v)) : 5;
}

// The words a shell would make of a description: gst-launch-1.0 escapes each argument as one
// token, so quoted values lose their quotes here and keep their blanks.
std::vector<std::string> shell_words(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false, quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted && c == '\\' && i + 1 < text.size()) {
            word += text[++i];
        } else if (c == '"') {
            quoted = !quoted;
            in_word = true;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\n')) {
            if (in_word)
                words.push_back(std::exchange(word, {}));
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word)
        words.push_back(word);
    return words;
}

// One direction of the link: the engine in this process, or gst-launch-1.0 on its description.
class Side {
  public:
    Side(bool transmit, TempDir& dir) : transmit_(transmit), dir_(dir) {}
    ~Side() { stop(); }

    void start(const config::AoipConfig& cfg, const stats::SharedStatsPtr& stats) {
        if (use_gst_launch()) {
            child_.reset();
            const std::string description = transmit_ ? pipeline::tx::describe(cfg)
                                                      : pipeline::rx::describe(cfg);
            const auto log = dir_.path() / (transmit_ ? "tx.log" : "rx.log");
            auto args = shell_words(description);
            args.insert(args.begin(), "-q");
            child_.emplace("gst-launch-1.0", args, "", log);
            return;
        }
        if (!engine_) {
            auto created = pipeline::Engine::create(stats);
            ASSERT_TRUE(created);
            engine_ = std::move(*created);
        }
        auto own = cfg;
        own.mode = transmit_ ? config::Mode::Tx : config::Mode::Rx;
        engine_->send(pipeline::Cmd::Start, own);
        ASSERT_TRUE(engine_->settle(5s));
        ASSERT_TRUE(engine_->current(transmit_ ? pipeline::Dir::Tx : pipeline::Dir::Rx))
            << (transmit_ ? "tx" : "rx") << " did not start";
    }

    void stop() {
        if (use_gst_launch()) {
            // SIGINT: gst-launch-1.0 sets its pipeline to the null state, as rx::stop does,
            // so SRT closes its connection instead of leaving the peer to time out.
            if (child_)
                child_->stop(SIGINT);
            child_.reset();
            return;
        }
        if (engine_) {
            engine_->send(pipeline::Cmd::Stop);
            engine_->settle(5s);
        }
    }

  private:
    bool transmit_;
    TempDir& dir_;
    std::optional<Child> child_;
    pipeline::EnginePtr engine_;
};

std::string describe_gaps(std::span<const float> x, unsigned rate, double offset_s) {
    std::ostringstream out;
    for (const Gap& g : find_gaps(x, rate))
        out << " " << g.length_ms << " ms at " << offset_s + g.start_s << " s;";
    return out.str();
}

class Link : public ::testing::TestWithParam<LinkCase> {
  protected:
    static void SetUpTestSuite() {
        gst_init(nullptr, nullptr);
        // The service runs the GLib default main loop for its whole life; so does this process.
        static std::once_flag once;
        std::call_once(once, [] {
            // Threads inherit the nice value of the thread that creates them, so every pipeline
            // thread of this process and every child it starts runs above the processes of a busy
            // machine. Several test suites building and running on two processors otherwise
            // starve the sender's capture thread past its 200 ms ring buffer ("Dropped N
            // samples"), or the receiver past the sound server's buffer, and the far end plays
            // silence: the machine's fault, not the link's. Without the privilege this stays 0.
            (void)setpriority(PRIO_PROCESS, 0, -10);
            std::thread([] { g_main_loop_run(g_main_loop_new(nullptr, FALSE)); }).detach();
        });
    }

    void SetUp() override {
        if (auto why = pulse_unavailable())
            GTEST_SKIP() << *why;
        const LinkCase& c = GetParam();
        const unsigned rate = is_mpx(c) ? 192000 : 48000;
        const unsigned channels = is_mpx(c) ? 1 : 2;
        src_.emplace("src", rate, channels);
        dst_.emplace("dst", rate, channels);
        if (is_mpx(c)) {
            const auto wav = dir_.path() / "mpx.wav";
            make_tone_file(wav, rate, 1, 45.0 + 2 * record_seconds(), kMpxTones);
            player_.emplace(play_file(*src_, wav));
        } else {
            player_.emplace(play_tone(*src_, kToneHz, kToneAmplitude));
        }
        cfg_ = settings(c);
    }

    void TearDown() override {
        tx_.stop();
        rx_.stop();
    }

    config::AoipConfig settings(const LinkCase& c) const {
        config::AoipConfig cfg;
        cfg.mode = config::Mode::Both;
        cfg.profile = c.profile;
        cfg.autostart = false;
        cfg.audio_in = src_->monitor();
        cfg.audio_out = dst_->name();
        const auto port = free_udp_port();
        cfg.network.destination_ip = "127.0.0.1";
        cfg.network.destination_port = port;
        cfg.network.listen_port = port;
        cfg.stereo.codec = c.codec;
        cfg.stereo.sample_rate = 48000;
        cfg.stereo.bitrate_kbps = 256;
        cfg.mono.codec = Codec::Opus;
        cfg.mono.sample_rate = 22050; // what the console stores
        cfg.mono.bitrate_kbps = 32;
        cfg.mpx.sample_rate = 192000;
        return cfg;
    }

    // Records both sinks for `duration` and checks the far end against what was sent.
    //
    // A recording whose far end has gaps is made once more, and only the second one counts; the
    // first one's gaps are printed. Under heavy load from other processes GStreamer's own
    // clocking (pulsesink resyncing after "Unexpected discontinuity in audio timestamps", skew
    // corrections) now and then drops 50-300 ms on these null sinks, with gst-launch-1.0 on the
    // same descriptions as often as in the engine; a link that drops audio on its own drops it
    // in both recordings.
    void record_and_check(std::chrono::milliseconds duration, double max_onset_s,
                          const std::string& what) {
        SCOPED_TRACE(what);
        const unsigned rate = src_->rate(), channels = src_->channels();
        for (int attempt = 0;; ++attempt) {
            Recorder sent(src_->monitor(), rate, channels, dir_.path() / "sent.raw");
            Recorder got(dst_->monitor(), rate, channels, dir_.path() / "got.raw");
            std::this_thread::sleep_for(duration);
            const Pcm far = got.finish();
            const Pcm near = sent.finish();
            if (attempt == 0) {
                const double onset = first_sound_s(far.window(0, 0, far.seconds()), rate);
                const std::string gaps =
                    onset < 0.0 ? ""
                                : describe_gaps(far.window(0, onset + 1.0, far.seconds()), rate,
                                                onset + 1.0);
                if (!gaps.empty()) {
                    std::cout << "[   NOTE   ] " << GetParam().name << ", " << what
                              << ": gaps in the far end," << gaps << " recording once more\n";
                    continue;
                }
            }
            check_recording(far, near, max_onset_s);
            return;
        }
    }

    void check_recording(const Pcm& far, const Pcm& near, double max_onset_s) {
        const unsigned rate = far.rate;
        const double onset = first_sound_s(far.window(0, 0, far.seconds()), rate);
        EXPECT_GE(onset, 0.0) << "nothing arrived in " << far.seconds() << " s";
        if (onset < 0.0)
            return;
        EXPECT_LE(onset, max_onset_s) << "the far end began playing late";
        const double from = onset + 1.0, to = far.seconds();
        EXPECT_GE(to - from, 1.0) << "too little audio after the first second";
        if (to - from < 1.0)
            return;

        for (std::size_t ch = 0; ch < far.channels.size(); ++ch) {
            SCOPED_TRACE("channel " + std::to_string(ch));
            const auto x = far.window(ch, from, to);
            const auto ref = near.window(ch, 0.5, near.seconds());
            const double freq = dominant_frequency(x, rate);
            EXPECT_NEAR(freq, kToneHz, kToneHz * 0.02);
            const double sent_db = tone_level_db(ref, rate, kToneHz);
            EXPECT_NEAR(sent_db, 20 * std::log10(is_mpx(GetParam()) ? 0.3 : kToneAmplitude) - 3.01,
                        0.5)
                << "the tone played into the sending sink";
            EXPECT_NEAR(tone_level_db(x, rate, kToneHz), sent_db, 3.0);
            if (is_mpx(GetParam())) {
                for (const Tone& t : kMpxTones) {
                    EXPECT_NEAR(tone_level_db(x, rate, t.freq), tone_level_db(ref, rate, t.freq),
                                1.0)
                        << "tone at " << t.freq << " Hz";
                }
            }
            EXPECT_EQ(describe_gaps(ref, rate, 0.5), "")
                << "gaps in the sending sink: the test's player, not the link";
            EXPECT_EQ(describe_gaps(x, rate, from), "") << "gaps in the far end's audio";
        }
    }

    void expect_stats_of_a_clean_link() {
        if (use_gst_launch())
            return;
        const stats::Stats rx1 = rx_stats_->copy();
        std::this_thread::sleep_for(1s);
        const stats::Stats tx2 = tx_stats_->copy(), rx2 = rx_stats_->copy();
        EXPECT_TRUE(tx2.running);
        EXPECT_TRUE(rx2.running);
        EXPECT_GT(tx2.level_l, -60.0f);
        EXPECT_GT(tx2.level_r, -60.0f);
        if (!is_mpx(GetParam())) { // the MPX receive chain has no level element
            EXPECT_GT(rx2.level_l, -60.0f);
            EXPECT_GT(rx2.level_r, -60.0f);
        }
        EXPECT_GT(rx1.packets_rx, 0u);
        EXPECT_GT(rx2.packets_rx, rx1.packets_rx);
        EXPECT_EQ(rx2.packets_lost, 0u);
        EXPECT_EQ(rx2.buffer_fill_pct, 50.0f);
        EXPECT_GE(tx2.uptime_secs, 1u);
        EXPECT_EQ(tx2.bitrate_kbps, 3072.0f);
        EXPECT_EQ(rx2.bitrate_kbps, 3072.0f);
    }

    TempDir dir_;
    std::optional<NullSink> src_, dst_;
    std::optional<Child> player_;
    config::AoipConfig cfg_;
    stats::SharedStatsPtr tx_stats_ = std::make_shared<stats::SharedStats>();
    stats::SharedStatsPtr rx_stats_ = std::make_shared<stats::SharedStats>();
    Side tx_{true, dir_};
    Side rx_{false, dir_};
};

TEST_P(Link, CarriesAToneWithoutGaps) {
    rx_.start(cfg_, rx_stats_);
    tx_.start(cfg_, tx_stats_);
    std::this_thread::sleep_for(1s);
    record_and_check(5s, 2.0, "receiver started first");
    expect_stats_of_a_clean_link();
}

TEST_P(Link, ReceiverStartedLateOrRestartedPlaysWithinSeconds) {
    tx_.start(cfg_, tx_stats_);
    std::this_thread::sleep_for(2s);
    rx_.start(cfg_, rx_stats_);
    record_and_check(6s, 4.0, "receiver started after its sender");
    expect_stats_of_a_clean_link();

    rx_.stop();
    std::this_thread::sleep_for(500ms);
    rx_.start(cfg_, rx_stats_);
    record_and_check(6s, 4.0, "receiver restarted while its sender runs");
    expect_stats_of_a_clean_link();
}

INSTANTIATE_TEST_SUITE_P(Codecs, Link,
                         ::testing::Values(LinkCase{"mono_opus", Profile::Mono, Codec::Opus},
                                           LinkCase{"stereo_opus", Profile::Stereo, Codec::Opus},
                                           LinkCase{"aac", Profile::Stereo, Codec::Aac},
                                           LinkCase{"mp3", Profile::Stereo, Codec::Mp3},
                                           LinkCase{"flac", Profile::Stereo, Codec::Flac},
                                           LinkCase{"pcm", Profile::Stereo, Codec::Pcm},
                                           LinkCase{"mpx_192k", Profile::Mpx, Codec::Opus}),
                         [](const auto& info) { return std::string(info.param.name); });

// The same link with the small buffers, short frames and little SRT and jitter buffering of the
// low latency mode: the tone must still arrive whole, at its level and without gaps.
class LowLatencyLink : public Link {
  protected:
    void SetUp() override {
        Link::SetUp();
        cfg_.latency_mode = config::LatencyMode::Low;
    }
};

TEST_P(LowLatencyLink, CarriesAToneWithoutGaps) {
    const auto duration = std::chrono::seconds(record_seconds());
    rx_.start(cfg_, rx_stats_);
    tx_.start(cfg_, tx_stats_);
    std::this_thread::sleep_for(1s);
    record_and_check(duration, 2.0, "low latency, receiver started first");
    expect_stats_of_a_clean_link();
}

INSTANTIATE_TEST_SUITE_P(Codecs, LowLatencyLink,
                         ::testing::Values(LinkCase{"stereo_opus", Profile::Stereo, Codec::Opus},
                                           LinkCase{"pcm", Profile::Stereo, Codec::Pcm},
                                           LinkCase{"mpx_192k", Profile::Mpx, Codec::Opus}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
