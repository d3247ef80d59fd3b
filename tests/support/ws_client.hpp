#pragma once
// A small WebSocket client for tests, talking to 127.0.0.1.

#include "http_client.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::test {

class WsClient {
  public:
    // Connects and upgrades; throws std::runtime_error when the upgrade fails. The request offers
    // a subprotocol ("chat") and the per-message compression extension, so that a test can see
    // that the server takes neither.
    explicit WsClient(std::uint16_t port, const std::string& target = "/ws");
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // The headers of the 101 answer.
    const Headers& upgrade_headers() const;

    // The next message (text or binary, with which one it was), or empty when none came within
    // `timeout` or the connection ended. After a time-out the client is no longer usable.
    struct Message {
        std::string data;
        bool text = true;
    };
    std::optional<Message> read(std::chrono::milliseconds timeout);

    void send_text(const std::string& s);
    void send_binary(const std::string& s);
    void send_ping();
    // A close frame (status 1000) written straight to the connection: the client does not wait
    // for an answer and goes on reading.
    void send_close_frame();
    // Pings, pongs and close frames received from the server so far (seen while reading).
    int control_frames() const;
    // Their kinds in the order received: "ping", "pong" or "close".
    std::vector<std::string> control_kinds() const;
    // Closes the TCP connection without a closing handshake.
    void drop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace corvane::test
