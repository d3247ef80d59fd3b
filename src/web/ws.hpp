#pragma once
// The live statistics WebSocket on "/ws": upgrade checks and the push loop of one connection.

#include "web/app_state.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>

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

// Takes over the connection of an accepted upgrade: answers 101 (no subprotocol, no extension),
// then pushes the statistics every 200 ms until a send fails. The 101 carries the cross-origin
// headers like every other answer.
void handle_socket(boost::asio::ip::tcp::socket socket, UpgradeRequest req, AppState app);

} // namespace corvane::web::ws
