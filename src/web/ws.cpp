#include "web/ws.hpp"

#include "web/cors.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>

namespace corvane::web::ws {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;

namespace {

constexpr auto kPeriod = std::chrono::milliseconds(200);
// A peer that has not taken a message within this time, or has sent nothing (not even the pong
// to the ping sent at half of it), is dropped.
constexpr auto kPeerTimeout = std::chrono::seconds(10);
// What the browser sends is never used; a large message is refused rather than buffered.
constexpr std::size_t kMaxIncoming = 64 * 1024;

std::atomic<int> seats{0};

bool iequals(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// True when the comma-separated header value holds `token`, compared without case.
bool has_token(std::string_view value, std::string_view token) {
    while (true) {
        auto comma = value.find(',');
        if (iequals(trim(value.substr(0, comma)), token))
            return true;
        if (comma == std::string_view::npos)
            return false;
        value.remove_prefix(comma + 1);
    }
}

Reply refuse(unsigned status, std::string_view text) {
    return Reply{status, "text/plain; charset=utf-8", std::string(text)};
}

// One upgraded connection: a timer on a fixed schedule and a send-only WebSocket.
class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(net::ip::tcp::socket socket, AppState app, Seat seat)
        : ws_(std::move(socket)), timer_(ws_.get_executor()), write_timer_(ws_.get_executor()),
          app_(std::move(app)), seat_(std::move(seat)) {}

    void accept(const UpgradeRequest& req) {
        // Beast checks the upgrade again on the request rebuilt from the fields already checked;
        // no extension or subprotocol header is passed on, so none is negotiated.
        http::request<http::empty_body> upgrade{http::verb::get, "/ws", 11};
        upgrade.set(http::field::host, "localhost"); // Beast insists on one; nothing reads it
        upgrade.set(http::field::connection, req.connection);
        upgrade.set(http::field::upgrade, req.upgrade);
        upgrade.set(http::field::sec_websocket_version, req.version);
        upgrade.set(http::field::sec_websocket_key, req.key.value_or(""));

        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout opts{};
        opts.handshake_timeout = std::chrono::seconds(30);
        opts.idle_timeout = kPeerTimeout;
        opts.keep_alive_pings = true;
        ws_.set_option(opts);
        ws_.read_message_max(kMaxIncoming);
        ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
            res.erase(http::field::server);
            res.set(http::field::access_control_allow_origin, cors::allow_origin);
            res.set(http::field::vary, cors::vary);
            res.set(http::field::access_control_expose_headers, cors::expose_headers);
        }));
        ws_.text(true);
        ws_.async_accept(upgrade, [self = shared_from_this()](beast::error_code ec) {
            if (!ec)
                self->start();
        });
    }

  private:
    void start() {
        // Fixed schedule counted from the first push; missed ticks fire at once until caught up.
        next_ = std::chrono::steady_clock::now();
        wait();
        read();
    }

    // A read is always outstanding: that is how pings and closes are answered and how the idle
    // time-out sees the peer. Messages are dropped. The read ends with the connection (a close
    // answered, a time-out, a reset); the pushes then stop too.
    void read() {
        ws_.async_read(incoming_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->incoming_.clear();
            if (ec) {
                self->end();
                return;
            }
            self->read();
        });
    }

    void end() {
        ended_ = true;
        timer_.cancel();
        write_timer_.cancel();
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    void wait() {
        if (ended_)
            return;
        timer_.expires_at(next_);
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec && !self->ended_)
                self->tick();
        });
    }

    void tick() {
        next_ += kPeriod;
        stats::Stats copy;
        app_.shared_stats->write([&](stats::Stats& s) {
            s.update_uptime();
            copy = s;
        });
        message_ = stats::to_json(copy);
        write_timer_.expires_after(kPeerTimeout);
        write_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec)
                self->end(); // the peer has stopped taking what is sent
        });
        ws_.async_write(net::buffer(message_),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            self->write_timer_.cancel();
                            // The first failed send ends the connection without a closing
                            // handshake.
                            if (ec)
                                self->end();
                            else
                                self->wait();
                        });
    }

    websocket::stream<beast::tcp_stream> ws_;
    net::steady_timer timer_;
    net::steady_timer write_timer_;
    AppState app_;
    Seat seat_;
    std::chrono::steady_clock::time_point next_;
    std::string message_;
    beast::flat_buffer incoming_;
    bool ended_ = false;
};

} // namespace

std::optional<Reply> handler(const UpgradeRequest& req) {
    if (req.head)
        return refuse(405, "Request method must be `GET`");
    if (!has_token(req.connection, "upgrade"))
        return refuse(400, "Connection header did not include 'upgrade'");
    if (!iequals(req.upgrade, "websocket"))
        return refuse(400, "`Upgrade` header did not include 'websocket'");
    if (req.version != "13")
        return refuse(400, "`Sec-WebSocket-Version` header did not include '13'");
    if (!req.key)
        return refuse(400, "`Sec-WebSocket-Key` header missing");
    if (!req.http11)
        return refuse(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
    return std::nullopt;
}

Seat::~Seat() {
    if (held_)
        seats.fetch_sub(1);
}

std::optional<Seat> take_seat() {
    if (seats.fetch_add(1) >= kMaxSessions) {
        seats.fetch_sub(1);
        return std::nullopt;
    }
    return Seat();
}

int live_sessions() { return seats.load(); }

void handle_socket(net::ip::tcp::socket socket, UpgradeRequest req, AppState app, Seat seat) {
    std::make_shared<Session>(std::move(socket), std::move(app), std::move(seat))->accept(req);
}

} // namespace corvane::web::ws
