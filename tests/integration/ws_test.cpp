// The live statistics WebSocket against the real binary.

#include "http_client.hpp"
#include "web_service.hpp"
#include "ws_client.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

using namespace corvane::test;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kKeys[] = {"running",    "buffer_fill_pct", "latency_ms",
                             "bitrate_kbps", "packets_rx",    "packets_lost",
                             "level_l",    "level_r",         "uptime_secs"};

void expect_stats_message(const std::optional<WsClient::Message>& m) {
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->text);
    auto obj = json::parse(m->data).as_object();
    ASSERT_EQ(obj.size(), std::size(kKeys)) << m->data;
    std::size_t i = 0;
    for (const auto& [key, value] : obj)
        EXPECT_EQ(key, kKeys[i++]) << m->data;
}

// Reads `n` messages and returns their arrival times, counted from `t0`.
std::vector<std::chrono::milliseconds> arrivals(WsClient& client, int n, Clock::time_point t0) {
    std::vector<std::chrono::milliseconds> at;
    for (int i = 0; i < n; ++i) {
        auto m = client.read(1s);
        expect_stats_message(m);
        if (!m)
            break;
        at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0));
    }
    return at;
}

using Ws = SharedServiceTest;

TEST_F(Ws, UpgradeTakesNoSubprotocolOrExtension) {
    WsClient client(port());
    EXPECT_FALSE(find_header(client.upgrade_headers(), "sec-websocket-protocol"));
    EXPECT_FALSE(find_header(client.upgrade_headers(), "sec-websocket-extensions"));
    EXPECT_EQ(find_header(client.upgrade_headers(), "access-control-allow-origin"), "*");
}

TEST_F(Ws, PushesAtOnceThenEveryTwoHundredMilliseconds) {
    auto t0 = Clock::now();
    WsClient client(port());
    auto at = arrivals(client, 11, t0);
    ASSERT_EQ(at.size(), 11u);
    EXPECT_LT(at[0], 150ms) << "the first message goes out right after the upgrade";
    // A fixed schedule: message k arrives about k periods after the first, without drift. A
    // message is never early; on a loaded machine one may come late, but never a whole period.
    EXPECT_NEAR((at.back() - at.front()).count(), 2000, 50);
    for (std::size_t k = 1; k < at.size(); ++k) {
        auto offset = (at[k] - at[0] - static_cast<int>(k) * 200ms).count();
        EXPECT_GE(offset, -50) << "message " << k;
        EXPECT_LT(offset, 150) << "message " << k;
    }
    auto stats = json::parse(client.read(1s)->data).as_object();
    EXPECT_EQ(stats.at("running"), false);
    EXPECT_EQ(stats.at("uptime_secs"), 0);
}

TEST_F(Ws, ClientMessagesGetNoAnswerAndPushesGoOn) {
    WsClient client(port());
    expect_stats_message(client.read(1s));
    client.send_text("hello");
    client.send_binary(std::string("\x00\x01\x02", 3));
    client.send_ping();
    client.send_close_frame();
    // Only statistics come back: no echo, no pong, no close.
    auto t0 = Clock::now();
    auto at = arrivals(client, 8, t0);
    EXPECT_EQ(at.size(), 8u);
    EXPECT_EQ(client.control_frames(), 0);
}

TEST_F(Ws, TenClientsEachGetTheirStream) {
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < 10; ++i)
        clients.push_back(std::make_unique<WsClient>(port()));
    clients[3]->drop();
    for (int round = 0; round < 5; ++round) {
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (i == 3)
                continue;
            SCOPED_TRACE(i);
            expect_stats_message(clients[i]->read(1s));
        }
    }
    // The server is still serving ordinary requests.
    EXPECT_EQ(http_get(port(), "/api/stats").status, 200u);
}

TEST_F(Ws, RefusalsComeInTheirOrder) {
    struct Case {
        const char* method;
        Headers headers;
        unsigned status;
        const char* body;
    };
    const Headers good{{"Connection", "keep-alive, Upgrade"},
                       {"Upgrade", "WebSocket"},
                       {"Sec-WebSocket-Version", "13"},
                       {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    auto without = [&](const char* name) {
        Headers h;
        for (const auto& kv : good)
            if (kv.first != name)
                h.push_back(kv);
        return h;
    };
    auto with = [&](const char* name, const char* value) {
        Headers h = without(name);
        h.emplace_back(name, value);
        return h;
    };
    const Case cases[] = {
        {"HEAD", good, 405, ""},
        {"GET", {}, 400, "Connection header did not include 'upgrade'"},
        {"GET", with("Connection", "keep-alive"), 400, "Connection header did not include 'upgrade'"},
        {"GET", without("Upgrade"), 400, "`Upgrade` header did not include 'websocket'"},
        {"GET", with("Upgrade", "h2c"), 400, "`Upgrade` header did not include 'websocket'"},
        {"GET", without("Sec-WebSocket-Version"), 400,
         "`Sec-WebSocket-Version` header did not include '13'"},
        {"GET", with("Sec-WebSocket-Version", "8"), 400,
         "`Sec-WebSocket-Version` header did not include '13'"},
        {"GET", without("Sec-WebSocket-Key"), 400, "`Sec-WebSocket-Key` header missing"},
        // Connection checked first even when everything else is wrong too.
        {"GET", {{"Upgrade", "x"}}, 400, "Connection header did not include 'upgrade'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.body);
        auto res = http_request(port(), c.method, "/ws", {}, c.headers);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body);
        EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
    }

    // HTTP/1.0 cannot be upgraded.
    auto raw = raw_exchange(port(), "GET /ws HTTP/1.0\r\nConnection: upgrade\r\nUpgrade: websocket\r\n"
                                    "Sec-WebSocket-Version: 13\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    EXPECT_EQ(raw.substr(0, 12), "HTTP/1.0 426") << raw;
    EXPECT_NE(raw.find("WebSocket request couldn't be upgraded since no upgrade state was present"),
              std::string::npos);
}

} // namespace
