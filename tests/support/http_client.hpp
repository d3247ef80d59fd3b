#pragma once
// A small blocking HTTP/1.1 client for tests, talking to 127.0.0.1.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first header of that name (case-insensitive), or empty.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

struct HttpResponse {
    unsigned status = 0;
    Headers headers; // in the order received
    std::string body;

    std::optional<std::string> header(std::string_view name) const {
        return find_header(headers, name);
    }
};

// One request on a fresh connection (then closed). Adds Host (unless `headers` has one) and, when
// a body is given, Content-Length. With `source`, the connection comes from that loopback address
// (any of 127.0.0.0/8). Throws std::runtime_error when the exchange fails.
HttpResponse http_request(std::uint16_t port, const std::string& method,
                          const std::string& target, const std::string& body = {},
                          const Headers& headers = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(10),
                          const std::string& source = {});

inline HttpResponse http_get(std::uint16_t port, const std::string& target) {
    return http_request(port, "GET", target);
}
inline HttpResponse http_post_json(std::uint16_t port, const std::string& target,
                                   const std::string& body, const Headers& headers = {}) {
    Headers all = headers;
    all.emplace_back("Content-Type", "application/json");
    return http_request(port, "POST", target, body, all);
}

// Basic credentials for an `Authorization` header: "Basic " + base64(user:password).
std::string basic_auth(const std::string& user, const std::string& password);

// Sends raw bytes on a fresh connection, then reads until the peer closes, `timeout` passes or
// `max_bytes` arrived. With `half_close` the sending side is shut down after the bytes, as a
// client that gives up would. Returns what was read (possibly nothing).
std::string raw_exchange(std::uint16_t port, const std::string& bytes,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5),
                         std::size_t max_bytes = 1 << 20, bool half_close = false);

} // namespace corvane::test
