// Bad input on the HTTP port: thousands of broken, oversized, strange and slow requests, after
// which the service still answers correctly.

#include "http_client.hpp"
#include "web_service.hpp"
#include "ws_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace corvane::test;
using namespace std::chrono_literals;

namespace {

// One kind of bad request: the bytes to send, and what the first line of the answer must start
// with (empty: any answer or none is fine, as long as the service survives).
struct Kind {
    const char* name;
    std::function<std::string(std::mt19937&)> make;
    std::string answer_prefix;
};

// Each byte is the low 8 bits of one draw, so any value can appear, NUL, CR and LF included, and a
// request line may never form.
std::string random_bytes(std::mt19937& rng, std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng() & 0xFF);
    return s;
}

// A function-local static, built on first call, so the four worker threads share one table and
// none of them builds it again.
const std::vector<Kind>& kinds() {
    static const std::vector<Kind> k = {
        {"truncated header",
         [](std::mt19937& rng) {
             // The full request is 49 bytes and the cut keeps rng() % 48 of them, from 0 to 47: at
             // most it ends just after the Accept line's CRLF, so the blank line that closes the
             // header never arrives.
             std::string full = "GET /api/stats HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n";
             return full.substr(0, rng() % (full.size() - 1));
         },
         ""},
        {"huge header line",
         [](std::mt19937& rng) {
             // One header line of 70000 to 119999 bytes, well past what the service is expected to
             // accept, which must draw 431.
             return "GET /api/stats HTTP/1.1\r\nX-Big: " + std::string(70000 + rng() % 50000, 'a') +
                    "\r\n\r\n";
         },
         "HTTP/1.1 431"},
        {"unknown method",
         [](std::mt19937&) { return std::string("BREW /api/stats HTTP/1.1\r\nHost: x\r\n\r\n"); },
         "HTTP/1.1 405"},
        {"lower-case method",
         [](std::mt19937&) { return std::string("get /api/stats HTTP/1.1\r\nHost: x\r\n\r\n"); },
         "HTTP/1.1 405"},
        {"garbage",
         [](std::mt19937& rng) { return random_bytes(rng, 1 + rng() % 2000); },
         ""},
        {"bad content length",
         [](std::mt19937& rng) {
             // A value that is not a number, a negative one, a list, and one of 23 digits that
             // overflows a 64-bit integer; the "{}" body follows in every case.
             const char* values[] = {"abc", "-1", "1, 2", "99999999999999999999999"};
             return std::string("POST /api/config HTTP/1.1\r\nHost: x\r\nContent-Length: ") +
                    values[rng() % 4] + "\r\n\r\n{}";
         },
         "HTTP/1.1 400"},
        {"bad chunk",
         [](std::mt19937&) {
             // The chunk size "zz" is not hexadecimal, so the chunked body cannot be parsed.
             return std::string("POST /api/apply HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                                "chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n");
         },
         ""},
        {"body shorter than announced",
         [](std::mt19937&) {
             // Announces 100 bytes and sends one, so the service is left waiting for a body that
             // never comes.
             return std::string("POST /api/config HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{");
         },
         ""},
        {"bad version",
         [](std::mt19937&) { return std::string("GET /api/stats HTTP/9.9\r\nHost: x\r\n\r\n"); },
         ""},
        {"control bytes in target",
         [](std::mt19937&) { return std::string("GET /api/\x01stats HTTP/1.1\r\nHost: x\r\n\r\n"); },
         "HTTP/1.1 400"},
        {"websocket upgrade cut short",
         [](std::mt19937&) {
             // The key header has no value and the header block is never ended.
             return std::string("GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: "
                                "websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ");
         },
         ""},
    };
    return k;
}

// Clients that send a request one byte at a time, slowly, while everything else goes on.
class SlowClients {
  public:
    // Each thread opens its own connection and starts dripping bytes at once, so the slow clients
    // are already connected when the flood begins.
    SlowClients(std::uint16_t port, int count) {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this, port] { run(port); });
    }
    // stop_ is set before joining: each thread checks it before every byte, so it leaves within
    // one 50 ms step instead of sending the rest of its request.
    ~SlowClients() {
        stop_ = true;
        for (auto& t : threads_)
            t.join();
    }

  private:
    // The request is 248 bytes, about 12.4 s at 50 ms a byte. A failed connect leaves ec set and
    // the loop never runs; a failed write ends it.
    void run(std::uint16_t port) {
        namespace net = boost::asio;
        net::io_context io;
        net::ip::tcp::socket s(io);
        boost::system::error_code ec;
        s.connect({net::ip::address_v4::loopback(), port}, ec);
        std::string req = "GET /api/stats HTTP/1.1\r\nHost: slow\r\nX-Pad: " +
                          std::string(200, 'p') + "\r\n\r\n";
        for (std::size_t i = 0; i < req.size() && !stop_ && !ec; ++i) {
            net::write(s, net::buffer(&req[i], 1), ec);
            std::this_thread::sleep_for(50ms);
        }
    }
    // Atomic because the destructor's thread writes it while the client threads read it.
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

TEST(Malformed, ServiceSurvivesThousandsOfBadRequests) {
    // The slow clients and the watching WebSocket stay open through the whole flood, so the end of
    // the test shows that they were not dropped.
    RunningService svc;
    SlowClients slow(svc.port, 20);
    WsClient watcher(svc.port);

    // 4 threads × 750 requests = 3000 bad requests in all.
    constexpr int kThreads = 4;
    constexpr int kPerThread = 750;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // A fixed seed per thread (1234 to 1237) makes each thread send the same sequence on
            // every run; only the interleaving between threads changes.
            std::mt19937 rng(1234 + t);
            for (int i = 0; i < kPerThread; ++i) {
                const auto& kind = kinds()[rng() % kinds().size()];
                std::string answer;
                try {
                    answer = raw_exchange(svc.port, kind.make(rng), 3s, 1 << 16, true);
                } catch (const std::exception& e) {
                    ADD_FAILURE() << kind.name << ": " << e.what();
                    ++wrong;
                    continue;
                }
                // rfind(prefix, 0) == 0 is a starts-with test; an empty prefix matches any answer,
                // the empty one included.
                if (answer.rfind(kind.answer_prefix, 0) != 0) {
                    // Every mismatch is counted, but only the first four are reported in detail;
                    // exceptions count toward the same total.
                    if (++wrong < 5)
                        ADD_FAILURE() << kind.name << " answered: " << answer.substr(0, 80);
                }
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);

    // Still serving: ordinary requests, and the stream that was open all along.
    auto stats = http_get(svc.port, "/api/stats");
    EXPECT_EQ(stats.status, 200u);
    EXPECT_EQ(stats.body, kInitialStatsJson);
    // The stream opened before the flood must still deliver, and what it delivers must still be
    // the initial statistics.
    auto msg = watcher.read(1s);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->data, kInitialStatsJson);
    EXPECT_TRUE(svc.process.running());
}

} // namespace
