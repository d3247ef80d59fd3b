// The assembled service carries audio: autostart alone starts a transmitting link, and two service
// processes linked only through POST /api/apply carry a tone from one null sink to another.

#include "audio_pulse.hpp"
#include "http_client.hpp"
#include "web_service.hpp"

#include "config/config.hpp"
#include "pipeline/engine.hpp"
#include "stats/stats.hpp"

#include <boost/json.hpp>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <thread>

using namespace std::chrono_literals;
using namespace corvane;
using namespace corvane::testing::audio;
namespace json = boost::json;

namespace {

// Frequency and peak amplitude of the tone the player writes into the source sink; expect_tone
// judges the received audio against both.
constexpr double kToneHz = 1000.0;
constexpr double kToneAmplitude = 0.5;

// Stereo Opus over SRT between two null sinks of this test, on 127.0.0.1.
json::object link_settings(const NullSink& src, const NullSink& dst, std::uint16_t port,
                           const char* mode) {
    // Destination and listen port are the same number, so a "tx" service and an "rx" service built
    // from this object meet on one free UDP port of 127.0.0.1.
    return json::object{{"mode", mode},
                        {"profile", "stereo"},
                        {"audio_in", src.monitor()},
                        {"audio_out", dst.name()},
                        {"network",
                         {{"destination_ip", "127.0.0.1"},
                          {"destination_port", port},
                          {"listen_port", port}}},
                        {"stereo", {{"codec", "opus"}, {"sample_rate", 48000}}}};
}

void expect_tone(const NullSink& sink, TempDir& dir) {
    const Pcm got = record(sink.monitor(), 48000, 2, 4s, dir.path() / "got.raw");
    const auto x = got.window(0, 1.0, got.seconds());
    // Within 2 % of the tone: 1000 Hz ± 20 Hz.
    EXPECT_NEAR(dominant_frequency(x, 48000), kToneHz, kToneHz * 0.02);
    // A sine's RMS lies 3.01 dB below its peak: 20·log10(0.5) ≈ -6.02 dB, minus 3.01, gives about
    // -9.03 dB, with 3 dB of slack either way.
    EXPECT_NEAR(tone_level_db(x, 48000, kToneHz), 20 * std::log10(kToneAmplitude) - 3.01, 3.0);
}

std::uint64_t packets_rx_of(std::uint16_t web_port) {
    const auto r = test::http_get(web_port, "/api/stats");
    // at() throws when the key is absent, so a malformed answer fails the test instead of reading
    // as zero packets.
    return json::parse(r.body).at("packets_rx").to_number<std::uint64_t>();
}

class Assembly : public ::testing::Test {
  protected:
    void SetUp() override {
        // Without a reachable PulseAudio every test of the fixture is skipped, with the reason
        // pulse_unavailable gives.
        if (auto why = pulse_unavailable())
            GTEST_SKIP() << *why;
        src_.emplace("src", 48000, 2);
        dst_.emplace("dst", 48000, 2);
        // player_ is declared after the sinks, so it is destroyed before them and the tone stops
        // before its sink goes.
        player_.emplace(play_tone(*src_, kToneHz, kToneAmplitude));
    }

    TempDir dir_;
    std::optional<NullSink> src_, dst_;
    std::optional<Child> player_;
};

TEST_F(Assembly, AutostartInModeTxTransmitsWithoutAnyRequest) {
    // Needed here because the receiving engine runs inside this test process.
    gst_init(nullptr, nullptr);
    const auto port = free_udp_port();
    // The receiving end runs in this process; the service is only started, never asked anything.
    auto overrides = link_settings(*src_, *dst_, port, "tx");
    // With autostart the service starts its link from the settings alone, which is what this test
    // checks.
    overrides["autostart"] = true;
    test::RunningService tx(overrides);

    config::AoipConfig rx_cfg;
    rx_cfg.profile = config::Profile::Stereo;
    rx_cfg.audio_out = dst_->name();
    rx_cfg.network.listen_port = port;
    rx_cfg.network.destination_ip = "127.0.0.1";
    rx_cfg.mode = config::Mode::Rx;
    auto stats = std::make_shared<stats::SharedStats>();
    auto engine = pipeline::Engine::create(stats);
    ASSERT_TRUE(engine);
    (*engine)->send(pipeline::Cmd::Start, rx_cfg);
    ASSERT_TRUE((*engine)->settle(5s));
    ASSERT_TRUE((*engine)->current(pipeline::Dir::Rx));
    // Time for the link to come up and packets to flow before the first count.
    std::this_thread::sleep_for(2s);
    const auto before = stats->copy().packets_rx;
    expect_tone(*dst_, dir_);
    // The count taken before recording proves packets arrived at all; the second comparison proves
    // they kept arriving during the 4 s recording. The transmitter's error output explains a
    // failure.
    EXPECT_GT(before, 0u) << tx.process.err();
    EXPECT_GT(stats->copy().packets_rx, before);
}

TEST_F(Assembly, TwoServicesLinkedThroughApplyCarryATone) {
    const auto port = free_udp_port();
    test::RunningService rx; // both start idle: autostart false
    test::RunningService tx;

    auto apply = [](test::RunningService& service, json::object settings) {
        const auto body = json::serialize(test::loopback_settings_object(service.port, settings));
        const auto r = test::http_post_json(service.port, "/api/apply", body);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, R"({"ok":true})");
    };
    apply(rx, link_settings(*src_, *dst_, port, "rx"));
    apply(tx, link_settings(*src_, *dst_, port, "tx"));
    // Time for the SRT link between the two services to connect.
    std::this_thread::sleep_for(2s);

    const auto before = packets_rx_of(rx.port);
    expect_tone(*dst_, dir_);
    EXPECT_GT(packets_rx_of(rx.port), before);
    const auto stats = json::parse(test::http_get(rx.port, "/api/stats").body).as_object();
    EXPECT_EQ(stats.at("running"), true);
    // A left level above -60 dB means the receiver plays signal, not silence.
    EXPECT_GT(stats.at("level_l").to_number<double>(), -60.0) << rx.process.err();
}

} // namespace
