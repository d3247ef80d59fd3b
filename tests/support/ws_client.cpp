/*
 * Implements the test WebSocket client with Boost.Beast over a blocking TCP socket to the loopback
 * address. The constructor connects, offers compression and the "chat" subprotocol, and performs
 * the upgrade. It then installs a callback that counts control frames and keeps the 101 answer's
 * headers. Writes are synchronous, while read runs one asynchronous read on the private io_context
 * for at most the timeout. A failed or timed-out read, or drop, marks the client unusable, and
 * later reads return empty at once.
 */
#include "ws_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <stdexcept>

namespace corvane::test {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// io must be declared before ws, because the stream is constructed from it and members are built
// in declaration order.
struct WsClient::Impl {
    net::io_context io;
    websocket::stream<tcp::socket> ws{io};
    Headers headers;
    // Cleared by a failed or timed-out read and by drop.
    bool usable = true;
    // Updated only by the control callback, so it grows only while a read is running.
    int control_frames = 0;
    std::vector<std::string> control_kinds;
};

WsClient::WsClient(std::uint16_t port, const std::string& target) : impl_(std::make_unique<Impl>()) {
    auto& ws = impl_->ws;
    beast::error_code ec;
    // On failure the error code is turned into a runtime_error before any handshake is attempted.
    ws.next_layer().connect(tcp::endpoint(net::ip::address_v4::loopback(), port), ec);
    if (ec)
        throw std::runtime_error("connect: " + ec.message());
    websocket::permessage_deflate pmd;
    // client_enable makes the request offer permessage-deflate.
    pmd.client_enable = true;
    ws.set_option(pmd);
    // The decorator adds the Sec-WebSocket-Protocol header with "chat" to the upgrade request.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::sec_websocket_protocol, "chat"); }));
    websocket::response_type res;
    ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
    if (ec)
        throw std::runtime_error("upgrade: " + ec.message());
    // The callback captures the raw Impl pointer, which stays valid because impl_ owns the Impl
    // for as long as the stream that calls back.
    ws.control_callback([impl = impl_.get()](websocket::frame_type kind, beast::string_view) {
        ++impl->control_frames;
        // Every frame kind other than ping or pong is recorded as "close".
        impl->control_kinds.push_back(kind == websocket::frame_type::ping   ? "ping"
                                      : kind == websocket::frame_type::pong ? "pong"
                                                                            : "close");
    });
    for (const auto& field : res)
        impl_->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
}

WsClient::~WsClient() { drop(); }

const Headers& WsClient::upgrade_headers() const { return impl_->headers; }

// After a time-out, the asynchronous read is still pending on the stream, which is why the client
// is then marked unusable instead of being read again.
std::optional<WsClient::Message> WsClient::read(std::chrono::milliseconds timeout) {
    if (!impl_->usable)
        return std::nullopt;
    beast::flat_buffer buffer;
    bool done = false;
    beast::error_code result;
    impl_->ws.async_read(buffer, [&](beast::error_code ec, std::size_t) {
        done = true;
        result = ec;
    });
    // restart is needed because run_for leaves the io_context stopped, and a stopped context would
    // return without running the new read.
    impl_->io.restart();
    impl_->io.run_for(timeout);
    if (!done || result) {
        impl_->usable = false;
        return std::nullopt;
    }
    // got_text reports the type of the message just read, so binary frames come back with text
    // false.
    return Message{beast::buffers_to_string(buffer.data()), impl_->ws.got_text()};
}

void WsClient::send_text(const std::string& s) {
    // The message type is set before each write because text and binary share the same stream
    // setting.
    impl_->ws.text(true);
    impl_->ws.write(net::buffer(s));
}

void WsClient::send_binary(const std::string& s) {
    impl_->ws.binary(true);
    impl_->ws.write(net::buffer(s));
}

// The ping carries an empty payload.
void WsClient::send_ping() { impl_->ws.ping({}); }

void WsClient::send_close_frame() {
    // FIN + close opcode, masked, two payload bytes (1000) under an all-zero mask.
    const unsigned char frame[] = {0x88, 0x82, 0, 0, 0, 0, 0x03, 0xE8};
    // Written to the TCP socket directly, past Beast, so the stream does not enter its own closing
    // state and reads can continue.
    net::write(impl_->ws.next_layer(), net::buffer(frame));
}

int WsClient::control_frames() const { return impl_->control_frames; }

std::vector<std::string> WsClient::control_kinds() const { return impl_->control_kinds; }

// Errors are ignored, so calling drop a second time, as the destructor does after an explicit
// drop, does not throw.
void WsClient::drop() {
    beast::error_code ignored;
    impl_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    impl_->ws.next_layer().close(ignored);
    impl_->usable = false;
}

} // namespace corvane::test
