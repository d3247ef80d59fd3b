// The assembled service with real pipelines (test PulseAudio daemon, loopback network): autostart,
// and the pipeline commands of the API as the statistics show them.

#include "audio_pulse.hpp"
#include "http_client.hpp"
#include "web_service.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace corvane::test;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

json::object stats(std::uint16_t port) {
    return json::parse(http_get(port, "/api/stats").body).as_object();
}

// Polls the statistics until `running` has the wanted value.
bool wait_running(std::uint16_t port, bool wanted, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (stats(port).at("running").as_bool() == wanted)
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

class Service : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = corvane::testing::audio::pulse_unavailable())
            GTEST_SKIP() << "no test PulseAudio daemon: " << *why;
    }
};

TEST_F(Service, AutostartTransmitsWithoutAnyRequest) {
    RunningService svc({{"mode", "tx"}, {"autostart", true}});
    EXPECT_TRUE(wait_running(svc.port, true)) << svc.process.err();
    auto log = svc.process.err();
    auto autostart = log.find("Autostart activado — iniciando pipeline...");
    auto web = log.find("Web UI disponible en http://localhost:" + std::to_string(svc.port));
    EXPECT_NE(autostart, std::string::npos) << log;
    EXPECT_NE(web, std::string::npos) << log;
    EXPECT_LT(autostart, web) << "the controller is started before the web service opens";
}

TEST_F(Service, WithoutAutostartNothingRuns) {
    RunningService svc;
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(stats(svc.port).at("running"), false);
    EXPECT_EQ(svc.process.err().find("Autostart activado"), std::string::npos);
}

TEST_F(Service, StartStopAndApplyDriveThePipelines) {
    RunningService svc;
    EXPECT_EQ(http_request(svc.port, "POST", "/api/start").body, R"({"ok":true})");
    ASSERT_TRUE(wait_running(svc.port, true)) << svc.process.err();

    // Refused applies (bad body, or a save that fails) stop nothing.
    EXPECT_EQ(json::parse(http_post_json(svc.port, "/api/apply", "{").body).at("ok"), false);
    auto dir = svc.home.settings_path().parent_path();
    std::filesystem::remove_all(dir);
    std::ofstream(dir) << "not a directory";
    auto body = json::serialize(loopback_settings_object(svc.port));
    EXPECT_EQ(json::parse(http_post_json(svc.port, "/api/apply", body).body).at("ok"), false);
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(stats(svc.port).at("running"), true);

    // Stop keeps the controller; the statistics show it stopped.
    std::filesystem::remove(dir);
    EXPECT_EQ(http_request(svc.port, "POST", "/api/stop").body, R"({"ok":true})");
    ASSERT_TRUE(wait_running(svc.port, false));
    EXPECT_EQ(stats(svc.port).at("uptime_secs"), 0);

    // A stored apply stops the old controller, pauses, and starts a new one.
    EXPECT_EQ(http_post_json(svc.port, "/api/apply", body).body, R"({"ok":true})");
    EXPECT_TRUE(wait_running(svc.port, true)) << svc.process.err();
}

} // namespace
