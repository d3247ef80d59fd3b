#pragma once
// The live statistics WebSocket on "/ws": upgrade checks and the push loop of one connection.

#include "web/app_state.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <utility>

namespace corvane::web::ws {

// What the upgrade checks look at in a request to "/ws". A header that is absent is empty.
struct UpgradeRequest {
    bool head = false;             // method HEAD instead of GET
    bool http11 = true;            // HTTP/1.1 or later: the only version that can be upgraded
    std::string connection;        // first `connection` header
    std::string upgrade;           // first `upgrade` header
    std::string version;           // first `sec-websocket-version` header
    std::optional<std::string> key; // `sec-websocket-key`
};

// The refusal for a request that cannot be upgraded, tested in a fixed order; empty when the
// connection may be taken over.
std::optional<Reply> handler(const UpgradeRequest& req);

// At most this many sessions live at once.
inline constexpr int kMaxSessions = 64;

// One of the kMaxSessions places, held from the upgrade to the end of the session.
class Seat {
  public:
    Seat(Seat&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    Seat& operator=(Seat&&) = delete;
    ~Seat();

  private:
    friend std::optional<Seat> take_seat();
    Seat() : held_(true) {}
    bool held_;
};
// A place for a new session, or nothing when all are taken (the upgrade is then refused, 503).
std::optional<Seat> take_seat();
// Sessions alive now.
int live_sessions();

// Takes over the connection of an accepted upgrade: answers 101 (no subprotocol, no extension),
// then pushes the statistics every 200 ms. The 101 carries the cross-origin headers like every
// other answer. The session keeps reading: pings get a pong, a close gets a close and ends it,
// text and binary messages are dropped. It ends when a send fails, when a send has not gone out
// within 10 s, or when the peer has sent nothing for 10 s, having been pinged at 5 s: a peer that
// reads answers that ping, one that stopped reading does not.
void handle_socket(boost::asio::ip::tcp::socket socket, UpgradeRequest req, AppState app,
                   Seat seat);

} // namespace corvane::web::ws
