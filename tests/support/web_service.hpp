#pragma once
// The web service of the real binary, as the HTTP and WebSocket tests use it: a temporary HOME
// with loopback settings, the service on a free port, and a wait until it answers.

#include "binary.hpp"
#include "temp_home.hpp"

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace corvane::test {

// Settings safe for a test (destination 127.0.0.1, autostart false, the given web port, a free
// stream port for sending and listening) as a JSON object. `overrides` replaces keys; nested
// objects are merged key by key.
boost::json::object loopback_settings_object(std::uint16_t web_port,
                                             const boost::json::object& overrides = {});

// Polls GET /api/stats until it answers 200; false when the process ended or time ran out.
bool wait_until_answers(std::uint16_t port, Process& process,
                        std::chrono::milliseconds timeout = std::chrono::seconds(15));

// A TempHome holding loopback settings (with `overrides`), and the service started on a free
// port with HOME pointing there, already answering. Throws when it does not come up.
struct RunningService {
    explicit RunningService(const boost::json::object& overrides = {}, const EnvChanges& env = {});

    // The settings file's current content.
    std::string settings_text() const { return read_file(home.settings_path()); }

    TempHome home;
    std::uint16_t port;
    Process process;
};

// GET /api/stats of a service where nothing has run yet.
inline constexpr const char* kInitialStatsJson =
    R"({"running":false,"buffer_fill_pct":0.0,"latency_ms":0.0,"bitrate_kbps":0.0,)"
    R"("packets_rx":0,"packets_lost":0,"level_l":0.0,"level_r":0.0,"uptime_secs":0})";

// A test suite sharing one service among its tests (for tests that leave the settings as they
// found them).
class SharedServiceTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { service_ = std::make_unique<RunningService>(); }
    static void TearDownTestSuite() { service_.reset(); }
    static RunningService& service() { return *service_; }
    static std::uint16_t port() { return service_->port; }

  private:
    static inline std::unique_ptr<RunningService> service_;
};

} // namespace corvane::test
