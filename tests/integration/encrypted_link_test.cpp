// An encrypted link between two service processes: the same passphrase carries a tone, different
// ones carry nothing and the receiving side says why, and the passphrase shows up nowhere but in
// the settings files.

#include "audio_pulse.hpp"
#include "http_client.hpp"
#include "web_service.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <thread>

using namespace std::chrono_literals;
using namespace corvane;
using namespace corvane::testing::audio;
namespace json = boost::json;

namespace {

constexpr double kToneHz = 1000.0;
constexpr double kToneAmplitude = 0.5;
// Searched for in every output and file; long and distinct enough not to turn up by chance.
const std::string kPassphrase = "frase-secreta-del-enlace";

// Stereo Opus over SRT between two null sinks of this test, on 127.0.0.1, encrypted with
// `passphrase`.
json::object link_settings(const NullSink& src, const NullSink& dst, std::uint16_t port,
                           const char* mode, const std::string& passphrase) {
    return json::object{{"mode", mode},
                        {"profile", "stereo"},
                        {"audio_in", src.monitor()},
                        {"audio_out", dst.name()},
                        {"network",
                         {{"destination_ip", "127.0.0.1"},
                          {"destination_port", port},
                          {"listen_port", port},
                          {"passphrase", passphrase}}},
                        {"stereo", {{"codec", "opus"}, {"sample_rate", 48000}}}};
}

void apply(test::RunningService& service, const json::object& settings) {
    auto body = json::serialize(test::loopback_settings_object(service.port, settings));
    auto r = test::http_post_json(service.port, "/api/apply", body);
    // Only the body is checked; a refused apply shows up as a different body.
    EXPECT_EQ(r.body, R"({"ok":true})");
}

std::uint64_t packets_rx_of(std::uint16_t web_port) {
    return json::parse(test::http_get(web_port, "/api/stats").body)
        .at("packets_rx")
        .to_number<std::uint64_t>();
}

// Every file under the service's home but its settings file, and every text it wrote or served.
void expect_passphrase_nowhere_but_the_settings(test::RunningService& service) {
    // The service's log output on stderr, and stdout too, must not carry the passphrase.
    EXPECT_EQ(service.process.err().find(kPassphrase), std::string::npos) << service.process.err();
    EXPECT_EQ(service.process.out().find(kPassphrase), std::string::npos);
    for (const char* route : {"/api/config", "/api/stats", "/api/auth"})
        EXPECT_EQ(test::http_get(service.port, route).body.find(kPassphrase), std::string::npos)
            << route;
    // The config answer only says a passphrase is set; this shows the apply took hold, so the
    // searches above are not passing on a service without one.
    EXPECT_NE(test::http_get(service.port, "/api/config").body.find(R"("passphrase_set":true)"),
              std::string::npos);
    // `holds` must be true exactly for the settings file: that file must keep the passphrase and
    // no other file under the home may contain it.
    for (const auto& e : std::filesystem::recursive_directory_iterator(service.home.path())) {
        if (!e.is_regular_file())
            continue;
        bool holds = test::read_file(e.path()).find(kPassphrase) != std::string::npos;
        EXPECT_EQ(holds, e.path() == service.home.settings_path()) << e.path();
    }
}

class EncryptedLink : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = pulse_unavailable())
            GTEST_SKIP() << *why;
        src_.emplace("src", 48000, 2);
        dst_.emplace("dst", 48000, 2);
        player_.emplace(play_tone(*src_, kToneHz, kToneAmplitude));
    }

    test::TempDir dir_;
    std::optional<NullSink> src_, dst_;
    std::optional<Child> player_;
};

TEST_F(EncryptedLink, SamePassphraseCarriesTheTone) {
    const auto port = free_udp_port();
    test::RunningService rx;
    test::RunningService tx;
    apply(rx, link_settings(*src_, *dst_, port, "rx", kPassphrase));
    apply(tx, link_settings(*src_, *dst_, port, "tx", kPassphrase));
    // Time for the encrypted SRT link to connect before counting.
    std::this_thread::sleep_for(2s);

    const auto before = packets_rx_of(rx.port);
    const Pcm got = record(dst_->monitor(), 48000, 2, 4s, dir_.path() / "got.raw");
    const auto x = got.window(0, 1.0, got.seconds());
    EXPECT_NEAR(dominant_frequency(x, 48000), kToneHz, kToneHz * 0.02) << rx.process.err();
    EXPECT_NEAR(tone_level_db(x, 48000, kToneHz), 20 * std::log10(kToneAmplitude) - 3.01, 3.0);
    EXPECT_GT(packets_rx_of(rx.port), before);

    // The descriptions were logged, with the value masked.
    EXPECT_NE(tx.process.err().find("passphrase=*** pbkeylen=32"), std::string::npos);
    EXPECT_NE(rx.process.err().find("passphrase=*** pbkeylen=32"), std::string::npos);
    expect_passphrase_nowhere_but_the_settings(tx);
    expect_passphrase_nowhere_but_the_settings(rx);
}

TEST_F(EncryptedLink, DifferentPassphrasesCarryNothingAndTheReceiverSaysWhy) {
    const auto port = free_udp_port();
    test::RunningService rx;
    test::RunningService tx;
    apply(rx, link_settings(*src_, *dst_, port, "rx", kPassphrase));
    // The transmitter gets a different passphrase, so the receiver must refuse the connection.
    apply(tx, link_settings(*src_, *dst_, port, "tx", "otra-frase-distinta"));

    // Up to 10 s for the receiver to log that it refused the SRT connection.
    EXPECT_TRUE(rx.process.wait_for_err("RX: conexión SRT rechazada", 10s)) << rx.process.err();
    const Pcm got = record(dst_->monitor(), 48000, 2, 2s, dir_.path() / "got.raw");
    // Below -60 dB at the tone's frequency: nothing of the tone reached the destination sink.
    EXPECT_LT(tone_level_db(got.window(0, 0.5, got.seconds()), 48000, kToneHz), -60.0);
    // Not one packet got through the refused connection.
    EXPECT_EQ(packets_rx_of(rx.port), 0u);
    // Even a failed link must not leak the passphrase from the receiving service.
    expect_passphrase_nowhere_but_the_settings(rx);
}

} // namespace
