// The listening socket: a port that cannot be opened ends the process; running out of file
// handles only pauses accepting.

#include "http_client.hpp"
#include "web_service.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using namespace corvane::test;
using namespace std::chrono_literals;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

EnvChanges home_env(const TempHome& home) { return {{"HOME", home.path().string()}}; }

TEST(Listener, PortTakenEndsTheProcessAfterTheInfoLine) {
    net::io_context io;
    tcp::acceptor taken(io, tcp::endpoint(net::ip::address_v4::any(), 0));
    auto port = taken.local_endpoint().port();

    TempHome home;
    home.write_settings(boost::json::serialize(loopback_settings_object(port)));
    Process service({}, home_env(home));
    EXPECT_EQ(service.wait_exit(20s), 101);

    auto err = service.err();
    auto info = err.find("Web UI disponible en http://localhost:" + std::to_string(port));
    auto failure = err.find(std::string("No se pudo abrir el puerto web: ") + std::strerror(EADDRINUSE));
    EXPECT_NE(info, std::string::npos) << err;
    EXPECT_NE(failure, std::string::npos) << err;
    EXPECT_LT(info, failure) << err;
}

TEST(Listener, RunningOutOfFileHandlesOnlyPausesAccepting) {
    TempHome home;
    auto port = free_tcp_port();
    home.write_settings(boost::json::serialize(loopback_settings_object(port)));
    // A small handle limit, so that a burst of connections exhausts it.
    Process service({"--nofile=128", CORVANE_BIN}, home_env(home), "/usr/bin/prlimit");
    ASSERT_TRUE(wait_until_answers(port, service)) << service.err();

    net::io_context io;
    std::vector<std::unique_ptr<tcp::socket>> flood;
    for (int i = 0; i < 300; ++i) {
        auto s = std::make_unique<tcp::socket>(io);
        boost::system::error_code ec;
        s->connect({net::ip::address_v4::loopback(), port}, ec);
        if (!ec)
            flood.push_back(std::move(s));
    }
    std::this_thread::sleep_for(500ms);
    flood.clear();

    // Accepting goes on once handles are free again (after the one-second pause).
    EXPECT_TRUE(wait_until_answers(port, service, 10s)) << service.err();
    EXPECT_EQ(http_get(port, "/api/stats").body, kInitialStatsJson);
}

} // namespace
