// The live statistics WebSocket against the real binary.

#include "http_client.hpp"
#include "web_service.hpp"
#include "ws_client.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <memory>
#include <vector>

using namespace corvane::test;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The nine keys, in the exact order each stats message must list them. expect_stats_message
// compares keys by position, so a reordering on either side fails the test.
const char* const kKeys[] = {"running",    "buffer_fill_pct", "latency_ms",
                             "bitrate_kbps", "packets_rx",    "packets_lost",
                             "level_l",    "level_r",         "uptime_secs"};

// Checks that the message arrived as a text frame and that it parses to an object with exactly
// these keys in order. The object keeps its keys in insertion order. An ASSERT failure returns
// only from this helper, so callers must check the optional again before using it.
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
        // The failed ASSERT above does not stop this loop, so a timed-out read ends it here. The
        // vector then comes back shorter than n, which callers check.
        if (!m)
            break;
        // Each time is taken after read returns, so it includes the read's own wake-up delay.
        at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0));
    }
    return at;
}

using Ws = SharedServiceTest;

// The upgrade response must not negotiate a subprotocol or an extension, and it must carry a
// wildcard CORS header.
TEST_F(Ws, UpgradeTakesNoSubprotocolOrExtension) {
    WsClient client(port());
    EXPECT_FALSE(find_header(client.upgrade_headers(), "sec-websocket-protocol"));
    EXPECT_FALSE(find_header(client.upgrade_headers(), "sec-websocket-extensions"));
    EXPECT_EQ(find_header(client.upgrade_headers(), "access-control-allow-origin"), "*");
}

TEST_F(Ws, PushesAtOnceThenEveryTwoHundredMilliseconds) {
    // t0 is taken before connecting, so at[0] includes the connect and the handshake.
    auto t0 = Clock::now();
    WsClient client(port());
    auto at = arrivals(client, 11, t0);
    ASSERT_EQ(at.size(), 11u);
    EXPECT_LT(at[0], 150ms) << "the first message goes out right after the upgrade";
    // A fixed schedule: message k arrives about k periods after the first, without drift. A
    // message is never early; on a loaded machine one may come late, but never a whole period.
    EXPECT_NEAR((at.back() - at.front()).count(), 2000, 50);
    // offset is how far message k lands from k periods after the first. For example, at[0] = 40 ms
    // and at[5] = 1045 ms give 1045 - 40 - 1000 = 5. This measures against the first message, so
    // accumulated drift would show up here.
    for (std::size_t k = 1; k < at.size(); ++k) {
        auto offset = (at[k] - at[0] - static_cast<int>(k) * 200ms).count();
        EXPECT_GE(offset, -50) << "message " << k;
        EXPECT_LT(offset, 150) << "message " << k;
    }
    // A twelfth push shows the idle service: not running and zero uptime.
    auto stats = json::parse(client.read(1s)->data).as_object();
    EXPECT_EQ(stats.at("running"), false);
    EXPECT_EQ(stats.at("uptime_secs"), 0);
}

// Each session reads: text and binary are dropped, a ping gets its pong and the pushes go on, a
// close gets a close and ends the session.
TEST_F(Ws, SessionReadsAnswersPingAndClose) {
    WsClient client(port());
    expect_stats_message(client.read(1s));
    // Text, binary and ping all go out before the next read. The eight reads that follow then show
    // that pushes keep flowing past them.
    client.send_text("hello");
    client.send_binary(std::string("\x00\x01\x02", 3));
    client.send_ping();
    auto at = arrivals(client, 8, Clock::now());
    EXPECT_EQ(at.size(), 8u);
    // Only a pong came back, so the text and binary frames produced no reply at all.
    EXPECT_EQ(client.control_kinds(), std::vector<std::string>{"pong"});

    client.send_close_frame();
    std::optional<WsClient::Message> m;
    int after_close = 0;
    // Reading stops when nothing arrives for 2 s. Up to two data messages may still arrive if they
    // were in flight, and the close reply must be the only new control frame.
    while ((m = client.read(2s)))
        ++after_close; // at most the push already under way
    EXPECT_LE(after_close, 2);
    EXPECT_EQ(client.control_kinds(), (std::vector<std::string>{"pong", "close"}));
}

// Client 3 vanishes right after its upgrade. The other nine must each still get five messages, so
// one dead peer must not stall the rest.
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

// Each bad upgrade to /ws gets its own status and plain-text body. The last case pins which check
// wins when several fail at once.
TEST_F(Ws, RefusalsComeInTheirOrder) {
    struct Case {
        const char* method;
        Headers headers;
        unsigned status;
        const char* body;
    };
    // The cases built with without() get past the Connection and Upgrade checks with these
    // headers. So "keep-alive, Upgrade" and "WebSocket" must be accepted as a token list matched
    // without regard to case.
    const Headers good{{"Connection", "keep-alive, Upgrade"},
                       {"Upgrade", "WebSocket"},
                       {"Sec-WebSocket-Version", "13"},
                       {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    // without() copies the good set minus one header. with() then appends the replacement at the
    // end, so header order differs from the good set.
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
    // HEAD carries the full valid set and is still refused with 405, so the method is checked
    // before any header.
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
    // A raw request is used so the request line can say HTTP/1.0. The 12 characters cover the
    // version and the 426 status.
    EXPECT_EQ(raw.substr(0, 12), "HTTP/1.0 426") << raw;
    EXPECT_NE(raw.find("WebSocket request couldn't be upgraded since no upgrade state was present"),
              std::string::npos);
}

// Sessions of their own service: a client that stops reading, and the cap.

std::size_t rss_kib(pid_t pid) {
    // The number follows the 6-character "VmRSS:" label. stoul skips the spaces and stops at "
    // kB". A missing field gives 0.
    auto status = read_file("/proc/" + std::to_string(pid) + "/status");
    auto at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6));
}

// Opens the TCP connection of a client that upgrades and then never reads a byte: its receive
// buffer is kept small, so that what the service sends piles up on the service's side.
int stalled_client(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The buffer size is set before connect, so the small receive window applies from the
    // handshake on.
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Returns -1 if the connect fails or the whole request is not written at once.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return -1;
    // The 101 response and every later push are never read, so they pile up in the socket buffers
    // until the service gives up on this client.
    std::string upgrade = "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    if (::write(fd, upgrade.data(), upgrade.size()) != static_cast<ssize_t>(upgrade.size()))
        return -1;
    return fd;
}

// True when the service has closed its side: what is still buffered, then the end.
bool closed_by_peer(int fd) {
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // A zero timeout keeps this from blocking. No readable data means the service has not
        // closed yet.
        if (::poll(&p, 1, 0) <= 0)
            return false;
        // Buffered data is drained in a loop. Zero bytes means an orderly close and ECONNRESET
        // means a reset. Any other error, such as EAGAIN, counts as not closed.
        auto n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
        if (n < 0)
            return false;
    }
}

// Twenty stalled clients must all be dropped between 9 and 13 s after they start. Meanwhile a live
// reader keeps getting pushes, and the service's RSS must grow by less than 4096 KiB, that is 4
// MiB.
TEST(WsSessions, ClientThatStopsReadingIsDroppedAndMemoryStaysFlat) {
    RunningService svc;
    WsClient reader(svc.port); // one that keeps reading stays
    expect_stats_message(reader.read(1s));
    // The baseline is taken once a live session already exists, so its own cost is not counted.
    auto before = rss_kib(svc.process.pid());

    std::vector<int> stalled;
    for (int i = 0; i < 20; ++i)
        stalled.push_back(stalled_client(svc.port));
    auto t0 = Clock::now();
    std::vector<bool> dropped(stalled.size(), false);
    std::size_t n_dropped = 0;
    // Each pass also waits for the reader's next push, which paces the polling at about one
    // period. The 16 s cap ends the loop if some client is never dropped.
    while (n_dropped < stalled.size() && Clock::now() - t0 < 16s) {
        for (std::size_t i = 0; i < stalled.size(); ++i)
            if (!dropped[i] && closed_by_peer(stalled[i])) {
                dropped[i] = true;
                ++n_dropped;
            }
        expect_stats_message(reader.read(1s)); // the reader is served all along
    }
    auto took = Clock::now() - t0;
    EXPECT_EQ(n_dropped, stalled.size());
    EXPECT_GE(took, 9s) << "dropped before the peer had 10 s to answer its ping";
    EXPECT_LE(took, 13s);
    auto after = rss_kib(svc.process.pid());
    EXPECT_LT(after, before + 4096) << before << " KiB before, " << after << " KiB after";
    for (int fd : stalled)
        ::close(fd);

    // The reader answered its pings and is still there, well past the idle time-out.
    for (int i = 0; i < 5; ++i)
        expect_stats_message(reader.read(1s));
    // The reader saw control frames, and all of them were pings from the service, with no close.
    auto kinds = reader.control_kinds();
    EXPECT_FALSE(kinds.empty());
    for (const auto& k : kinds)
        EXPECT_EQ(k, "ping");
}

// 64 sessions fill the cap, so the 65th upgrade gets 503 while plain HTTP is still served. After
// one session ends, a new upgrade must succeed within 50 tries 20 ms apart, which gives the slot
// about a second to come free.
TEST(WsSessions, SixtyFifthSessionIsRefusedUntilOneEnds) {
    RunningService svc;
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < 64; ++i)
        clients.push_back(std::make_unique<WsClient>(svc.port));
    const Headers upgrade{{"Connection", "Upgrade"},
                          {"Upgrade", "websocket"},
                          {"Sec-WebSocket-Version", "13"},
                          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    auto refused = http_request(svc.port, "GET", "/ws", {}, upgrade);
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.body, "Demasiadas conexiones en vivo");
    EXPECT_EQ(http_get(svc.port, "/api/stats").status, 200u);

    clients.front()->drop();
    std::unique_ptr<WsClient> next;
    for (int i = 0; i < 50 && !next; ++i) {
        try {
            next = std::make_unique<WsClient>(svc.port);
        } catch (const std::runtime_error&) {
            std::this_thread::sleep_for(20ms);
        }
    }
    ASSERT_TRUE(next);
    expect_stats_message(next->read(1s));
}

} // namespace
