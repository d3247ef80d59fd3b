/*
 * Serves the console over HTTP/1.1 with Beast. A listener accepts connections, each on its own
 * strand, and each HttpSession reads a header, matches the route, applies the origin, content-type
 * and password checks, reads the body within a limit, runs an api handler and writes the reply,
 * then reads the next request while keep-alive holds. Slow work leaves the I/O threads: the device
 * list goes to a blocking pool and password hashing to a lower-priority hash pool, and their
 * results are posted back to the session's executor. A WebSocket request hands the socket to the
 * ws code. serve does not return, and it ends the process when the port cannot be opened.
 */
#include "web/server.hpp"

#include "web/api/api.hpp"
#include "web/api/credentials.hpp"
#include "web/api/password_gate.hpp"
#include "web/assets.hpp"
#include "web/cors.hpp"
#include "web/ws.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <spdlog/spdlog.h>

#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

namespace corvane::web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Applied only once the route is known, in read_body; the header has its own, separate limit.
constexpr std::uint64_t kBodyLimit = 2 * 1024 * 1024;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// The deadline for reading a header or a body and for writing a reply; dispatch lifts it while a
// handler runs.
constexpr auto kIoTimeout = std::chrono::seconds(30);
// How long close keeps reading after its shutdown before the socket is closed.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kForeignOrigin = "Origen no permitido";
// Password checks waiting for or running on the hash pool; more are answered 503.
constexpr int kMaxPendingChecks = 32;

// ---------------------------------------------------------------------------------------------
// Route table

enum class Handler {
    Root,
    Logo,
    GetConfig,
    PostConfig,
    GetStats,
    GetLink,
    Latency,
    Metrics,
    GetDevices,
    StartPipeline,
    StopPipeline,
    ApplyPipeline,
    AuthInfo,
    VerifyPassword,
    SetPassword,
    WebSocket,
};

struct Route {
    std::string_view path;
    http::verb method;
    Handler handler;
};

// The array size must match the entries. One path can appear with two methods, as /api/config
// does, and match then lists both in Allow; /favicon.ico serves the logo.
constexpr std::array<Route, 17> kRoutes{{
    {"/", http::verb::get, Handler::Root},
    {"/assets/logo.png", http::verb::get, Handler::Logo},
    {"/favicon.ico", http::verb::get, Handler::Logo},
    {"/api/config", http::verb::get, Handler::GetConfig},
    {"/api/config", http::verb::post, Handler::PostConfig},
    {"/api/stats", http::verb::get, Handler::GetStats},
    {"/api/link", http::verb::get, Handler::GetLink},
    {"/api/latency", http::verb::post, Handler::Latency},
    {"/metrics", http::verb::get, Handler::Metrics},
    {"/api/devices", http::verb::get, Handler::GetDevices},
    {"/api/start", http::verb::post, Handler::StartPipeline},
    {"/api/stop", http::verb::post, Handler::StopPipeline},
    {"/api/apply", http::verb::post, Handler::ApplyPipeline},
    {"/api/auth", http::verb::get, Handler::AuthInfo},
    {"/api/auth", http::verb::post, Handler::VerifyPassword},
    {"/api/password", http::verb::post, Handler::SetPassword},
    {"/ws", http::verb::get, Handler::WebSocket},
}};

// Routes that need the console password through Basic authorization before their body is read; the
// password routes check a password from their body instead.
bool guarded(Handler h) {
    return h == Handler::PostConfig || h == Handler::StartPipeline ||
           h == Handler::StopPipeline || h == Handler::ApplyPipeline;
}
// The routes whose body is parsed as JSON here; reads_body adds those whose body the api handlers
// take, and only these are refused with 413 when the body is too large.
bool reads_json(Handler h) { return h == Handler::VerifyPassword || h == Handler::SetPassword; }
bool reads_body(Handler h) {
    return reads_json(h) || h == Handler::PostConfig || h == Handler::ApplyPipeline ||
           h == Handler::Latency;
}
// Routes that change something or run programs: refused to other web pages (Origin), and not
// opened to them by the cross-origin layer. A body they carry must be declared JSON, which no
// page can send to another origin without the browser asking first.
bool changes(Handler h) {
    // GetDevices has no body, so for it only the Origin check applies.
    return h == Handler::PostConfig || h == Handler::StartPipeline || h == Handler::StopPipeline ||
           h == Handler::ApplyPipeline || h == Handler::VerifyPassword ||
           h == Handler::SetPassword || h == Handler::GetDevices;
}

// "host[:port]" in lower case, with the scheme's default port left out.
std::string authority_key(std::string_view authority, std::string_view scheme) {
    // For example "Box.local:80" with scheme http gives "box.local", while "box.local:8080" keeps
    // its port.
    std::string out(authority);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Any scheme other than https is taken to have port 80 as its default.
    std::string_view default_port = scheme == "https" ? ":443" : ":80";
    if (out.ends_with(default_port))
        out.resize(out.size() - default_port.size());
    return out;
}

// True when `origin` names another origin than the one the request was sent to (`host`). No
// Origin header: a program, not a web page, and let through. "null" (sandboxed or local pages)
// is another origin.
bool foreign_origin(std::string_view origin, std::string_view host) {
    if (origin.empty())
        return false;
    auto sep = origin.find("://");
    // An Origin without "://", such as "null", or a request with no Host counts as foreign.
    if (sep == std::string_view::npos || host.empty())
        return true;
    std::string scheme(origin.substr(0, sep));
    for (auto& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto authority = origin.substr(sep + 3);
    // An authority that carries a path is not a valid origin and is refused.
    if (authority.empty() || authority.find('/') != std::string_view::npos)
        return true;
    return authority_key(authority, scheme) != authority_key(host, scheme);
}

// The outcome of matching a request: a handler to run, or an answer the router gives itself.
struct Match {
    // Set when a route matched; `refusal` and `allow` are then unused.
    std::optional<Handler> handler;
    Reply refusal; // when there is no handler
    // The methods the path takes, for the Allow header of a 405.
    std::string allow;
};

Match match(std::string_view target, http::verb method) {
    // The query is cut off before comparing, so "/api/config?x=1" matches "/api/config".
    auto path = target.substr(0, target.find('?'));
    bool path_known = false;
    bool get = false;
    bool post = false;
    for (const auto& r : kRoutes) {
        if (r.path != path)
            continue;
        path_known = true;
        get |= r.method == http::verb::get;
        post |= r.method == http::verb::post;
        // HEAD is served by any GET route; write then sends only the header.
        if (r.method == method || (r.method == http::verb::get && method == http::verb::head))
            return Match{r.handler, {}, {}};
    }
    if (!path_known)
        return Match{std::nullopt, Reply{404, "", ""}, {}};
    std::string allow;
    if (get)
        allow = "GET,HEAD";
    if (post)
        allow += allow.empty() ? "POST" : ",POST";
    // A known path asked with another method gives 405, with Allow such as "GET,HEAD,POST" for
    // /api/config.
    return Match{std::nullopt, Reply{405, "", ""}, std::move(allow)};
}

Reply plain(unsigned status, std::string text) {
    return Reply{status, std::string(kPlainText), std::move(text)};
}

// `application/json` or any `application/<x>+json`, parameters allowed.
bool json_content_type(std::string_view value) {
    // "Application/Problem+JSON; charset=utf-8" passes, while "text/json" and "application/" alone
    // fail.
    auto semi = value.find(';');
    auto mime = value.substr(0, semi);
    while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t'))
        mime.remove_suffix(1);
    while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t'))
        mime.remove_prefix(1);
    constexpr std::string_view app = "application/";
    // The `<=` refuses "application/" with nothing after it.
    if (mime.size() <= app.size() || !beast::iequals(mime.substr(0, app.size()), app))
        return false;
    auto sub = mime.substr(app.size());
    if (beast::iequals(sub, "json"))
        return true;
    // Requiring more than five characters keeps "application/+json" out: something must come
    // before "+json".
    return sub.size() > 5 && beast::iequals(sub.substr(sub.size() - 5), "+json");
}

// Blocking work (the device list runs child programs) stays off the run time's workers.
net::thread_pool& blocking_pool() {
    // Two threads, so at most two device listings run at once; more wait in the pool's queue.
    static net::thread_pool pool(2);
    return pool;
}

// Password hashing (Argon2id, 19 MiB, about 50 ms of CPU each) stays off them too, on two threads
// of lower priority, so that clients guessing in a loop cannot slow the statistics and the live
// WebSocket down.
net::thread_pool& hash_pool() {
    static net::thread_pool pool(2);
    return pool;
}
std::atomic<int> pending_checks{0};

// Each pool thread lowers itself once, on its first job, and the thread_local flag keeps later
// jobs from repeating the call. Niceness 10 is set for this thread only, since it is named by its
// thread id.
void lower_this_threads_priority() {
    thread_local bool lowered = false;
    if (!lowered) {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
        lowered = true;
    }
}

std::shared_ptr<spdlog::logger> web_logger() {
    auto logger = spdlog::get("corvane_aoip::web");
    // Falls back to the default logger when none of that name is registered.
    return logger ? logger : spdlog::default_logger();
}

// ---------------------------------------------------------------------------------------------
// One HTTP/1.1 connection

class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(tcp::socket socket, AppState app)
        : stream_(std::move(socket)), app_(std::move(app)), apply_timer_(stream_.get_executor()) {}

    void run() {
        beast::error_code ignored;
        stream_.socket().set_option(tcp::no_delay(true), ignored);
        // Errors are ignored: a socket already gone leaves client_ empty, and all such clients
        // then share one entry in the gate.
        auto peer = stream_.socket().remote_endpoint(ignored);
        client_ = ignored ? std::string() : peer.address().to_string();
        read_header();
    }

  private:
    void read_header() {
        // A fresh parser for each request; emplace drops the previous one and its body.
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        // The body limit is applied once the route is known: only some handlers read a body.
        parser_->body_limit(boost::none);
        stream_.expires_after(kIoTimeout);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    self->on_header(ec);
                                });
    }

    void on_header(beast::error_code ec) {
        // Only parse errors of the HTTP category are answered, with 431 for an oversized header
        // and 400 otherwise; the end of the stream, a cut message, socket errors and the timeout
        // just close.
        if (ec) {
            if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                ec != http::error::end_of_stream && ec != http::error::partial_message)
                send_malformed(ec == http::error::header_limit ? 431 : 400);
            else
                close();
            return;
        }
        const auto& req = parser_->get();
        // Kept for write, which sends only the header for HEAD.
        head_ = req.method() == http::verb::head;
        keep_alive_ = req.keep_alive();

        if (req.method() == http::verb::options) {
            // A preflight for a route that changes something is not admitted.
            auto asked = http::string_to_verb(req[http::field::access_control_request_method]);
            auto m = match(req.target(), asked == http::verb::unknown ? http::verb::get : asked);
            // A preflight for a changing route gets Vary only, so the browser does not send the
            // real request; any other path, unknown ones included, gets the full CORS headers.
            admit_any_origin_ = !(m.handler && changes(*m.handler));
            // The OPTIONS answer is 200 with no body, whatever the path.
            send(Reply{200, "", ""}, true);
            return;
        }
        auto m = match(req.target(), req.method());
        if (!m.handler) {
            // Kept for the Allow header of this answer; after_write clears it.
            allow_ = std::move(m.allow);
            send(std::move(m.refusal));
            return;
        }
        handler_ = *m.handler;
        if (handler_ == Handler::WebSocket) {
            upgrade();
            return;
        }
        if (changes(handler_)) {
            // Set before the checks, so even the refusals below carry no Access-Control headers.
            admit_any_origin_ = false;
            if (foreign_origin(req[http::field::origin], req[http::field::host])) {
                send(plain(403, std::string(kForeignOrigin)));
                return;
            }
            // A body-reading route is refused without a JSON content type even when its body is
            // empty; StartPipeline and StopPipeline read no body and are not checked.
            if (reads_body(handler_) && !json_content_type(req[http::field::content_type])) {
                send(plain(415, "Expected request with `Content-Type: application/json`"));
                return;
            }
        }
        // Guarded routes check the password before their body is read.
        if (guarded(handler_)) {
            check_guard();
            return;
        }
        read_body();
    }

    // The password check of the guarded routes; the body is read only once it passed.
    void check_guard() {
        auto stored = api::stored_credential(app_);
        // No password set: the guarded route is open.
        if (stored.empty()) {
            read_body();
            return;
        }
        // A missing or undecodable Authorization header is refused at once, without the gate or
        // the hash.
        auto candidate = api::basic_password(parser_->get()[http::field::authorization]);
        if (!candidate) {
            send(api::password_refusal());
            return;
        }
        check_async(std::move(*candidate), std::move(stored),
                    [self = shared_from_this()](api::PasswordGate::Outcome o) {
                        if (o.verdict == api::PasswordGate::Verdict::Accepted)
                            self->read_body();
                        else
                            self->send(api::password_refusal());
                    });
    }

    // Verifies `candidate` against `stored` for this client through the gate: at once when it
    // knows the answer, else on the hash pool. `then` runs on this session's executor and sees
    // Accepted or Rejected only; a client past its limit, or a full queue, is answered here.
    void check_async(std::string candidate, std::string stored,
                     std::function<void(api::PasswordGate::Outcome)> then) {
        auto& gate = api::password_gate();
        // Limited is answered here with its retry-after, so `then` only ever chooses between
        // Accepted and Rejected.
        auto answer = [self = shared_from_this(), then](api::PasswordGate::Outcome o) {
            if (o.verdict == api::PasswordGate::Verdict::Limited)
                self->send(api::limited_reply(static_cast<unsigned>(o.retry_after.count())));
            else
                then(o);
        };
        // A precheck answer needs no hash; when it is empty, the gate now counts this check as
        // pending for the client.
        if (auto known = gate.precheck(client_, candidate, stored)) {
            answer(*known);
            return;
        }
        // fetch_add returns the old count, so with 32 checks already counted the next is refused
        // with 503; abandon takes back the gate's pending count so that this refusal does not
        // count against the client.
        if (pending_checks.fetch_add(1) >= kMaxPendingChecks) {
            pending_checks.fetch_sub(1);
            gate.abandon(client_);
            send(api::busy_reply());
            return;
        }
        // `self` keeps the session alive while the job waits in the pool's queue.
        net::post(hash_pool(), [self = shared_from_this(), answer, candidate = std::move(candidate),
                                stored = std::move(stored)] {
            lower_this_threads_priority();
            auto outcome = api::password_gate().verify(self->client_, candidate, stored);
            // Released on the pool thread right after verify, before the answer is posted back.
            pending_checks.fetch_sub(1);
            // Posted so that `answer`, and thus send, runs on the session's executor, not on the
            // hash pool.
            net::post(self->stream_.get_executor(), [answer, outcome] { answer(outcome); });
        });
    }

    // Hashing and saving a new console password, on the hash pool.
    void store_password(boost::json::value body) {
        // Shares the same limit of pending checks, but needs no gate call because nothing was
        // counted there.
        if (pending_checks.fetch_add(1) >= kMaxPendingChecks) {
            pending_checks.fetch_sub(1);
            send(api::busy_reply());
            return;
        }
        net::post(hash_pool(), [self = shared_from_this(), body = std::move(body)] {
            lower_this_threads_priority();
            auto reply = api::store_new_password(self->app_, body);
            pending_checks.fetch_sub(1);
            net::post(self->stream_.get_executor(),
                      [self, reply = std::move(reply)]() mutable { self->send(std::move(reply)); });
        });
    }

    // Reads the rest of the request within the body limit. A handler that does not read the
    // body still runs when the body is too large; the connection is then closed after it.
    void read_body() {
        // A request with no body, or one whose body came in with the header, is already complete.
        if (parser_->is_done()) {
            dispatch(false);
            return;
        }
        auto length = parser_->content_length();
        // A declared length over the limit is refused before reading; a body without a length is
        // caught by the parser's body limit during the read.
        if (length && *length > kBodyLimit) {
            too_large();
            return;
        }
        parser_->body_limit(kBodyLimit);
        auto read = [self = shared_from_this()] {
            http::async_read(self->stream_, self->buffer_, *self->parser_,
                             [self](beast::error_code ec, std::size_t) {
                                 // The body limit reached during the read goes to too_large; any
                                 // other error, the timeout included, closes.
                                 if (ec == http::error::body_limit)
                                     self->too_large();
                                 else if (ec)
                                     self->close();
                                 else
                                     self->dispatch(false);
                             });
        };
        // A client that asked for 100 Continue waits for it before sending the body; it is sent
        // only after the origin, content-type and password checks passed, so a refused request
        // never uploads its body.
        if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
            auto cont = std::make_shared<http::response<http::empty_body>>(
                http::status::continue_, parser_->get().version());
            http::async_write(stream_, *cont,
                              [self = shared_from_this(), cont, read](beast::error_code ec,
                                                                      std::size_t) {
                                  if (ec)
                                      self->close();
                                  else
                                      read();
                              });
            return;
        }
        read();
    }

    void too_large() {
        // The unread body stays on the connection, so it cannot carry a next request.
        keep_alive_ = false;
        // Routes that read a body get 413; any other route still runs, with the body dropped.
        if (reads_body(handler_))
            send(plain(413, "Failed to buffer the request body: length limit exceeded"));
        else
            dispatch(true);
    }

    void dispatch(bool body_dropped) {
        // No deadline while a handler works, since the device list and password hashing can take
        // longer; write sets a new one.
        stream_.expires_never();
        // The body is moved out of the parser. A dropped body only reaches routes that ignore it,
        // so the empty text is never parsed.
        const std::string body = body_dropped ? std::string() : std::move(parser_->get().body());
        switch (handler_) {
        case Handler::Root:
            send_static(assets::index_html(), "text/html; charset=utf-8", true);
            return;
        case Handler::Logo:
            send_static(assets::logo_png(), "image/png", false);
            return;
        case Handler::GetConfig:
            send(api::get_config(app_));
            return;
        case Handler::PostConfig:
            send(api::post_config(app_, body));
            return;
        case Handler::GetStats:
            send(api::get_stats(app_));
            return;
        case Handler::GetLink:
            send(api::get_link(app_));
            return;
        case Handler::Latency:
            send(api::expected_latency(body));
            return;
        case Handler::Metrics:
            send(api::get_metrics(app_));
            return;
        case Handler::GetDevices:
            // The jobs of the shared listing run on the blocking pool; the reply is posted back
            // because it may arrive on a pool thread.
            api::get_devices_shared(
                [](std::function<void()> job) { net::post(blocking_pool(), std::move(job)); },
                [self = shared_from_this()](Reply reply) {
                    net::post(self->stream_.get_executor(), [self, reply = std::move(reply)]() mutable {
                        self->send(std::move(reply));
                    });
                });
            return;
        case Handler::StartPipeline:
            send(api::start_pipeline(app_));
            return;
        case Handler::StopPipeline:
            send(api::stop_pipeline(app_));
            return;
        case Handler::ApplyPipeline:
            apply(body);
            return;
        case Handler::AuthInfo:
            send(api::auth_info(app_));
            return;
        case Handler::VerifyPassword:
        case Handler::SetPassword: {
            // A body that is not JSON gets 400 before any password check or hash.
            boost::system::error_code ec;
            auto json = boost::json::parse(body, ec);
            if (ec) {
                send(plain(400, "Failed to parse the request body as JSON: " + ec.message()));
                return;
            }
            auto stored = api::stored_credential(app_);
            if (handler_ == Handler::VerifyPassword) {
                // No password set: verification succeeds without the hash.
                if (stored.empty()) {
                    send(api::verification_reply(true));
                    return;
                }
                check_async(api::member_text(json, "password"), std::move(stored),
                            [self = shared_from_this()](api::PasswordGate::Outcome o) {
                                self->send(api::verification_reply(
                                    o.verdict == api::PasswordGate::Verdict::Accepted));
                            });
                return;
            }
            // No password set: the new one is stored without asking for an old one.
            if (stored.empty()) {
                store_password(std::move(json));
                return;
            }
            auto old = api::member_text(json, "old");
            // A wrong old password gets wrong_old_password's error reply; a client past its limit
            // gets 429 from check_async.
            check_async(std::move(old), std::move(stored),
                        [self = shared_from_this(), json = std::move(json)](
                            api::PasswordGate::Outcome o) mutable {
                            if (o.verdict == api::PasswordGate::Verdict::Accepted)
                                self->store_password(std::move(json));
                            else
                                self->send(api::wrong_old_password());
                        });
            return;
        }
        case Handler::WebSocket:
            // WebSocket requests are taken over in on_header by upgrade and never reach dispatch.
            break;
        }
    }

    // The pause before the answer, which the console relies on, is waited on a timer, so no
    // worker thread is held.
    void apply(std::string_view body) {
        // apply_begin has already saved the settings and sent stop and start to the engine; only
        // the reply waits.
        auto begun = api::apply_begin(app_, body);
        // A parse or save failure comes back as a Reply, and nothing was sent to the engine.
        if (auto* reply = std::get_if<Reply>(&begun)) {
            send(std::move(*reply));
            return;
        }
        // 600 ms; the wait's error is ignored, so the reply goes out even when the wait ends
        // early.
        apply_timer_.expires_after(std::chrono::milliseconds(600));
        apply_timer_.async_wait(
            [self = shared_from_this(),
             stored = std::get<config::AoipConfig>(std::move(begun))](beast::error_code) mutable {
                self->send(api::apply_finish(self->app_, std::move(stored)));
            });
    }

    void upgrade() {
        const auto& req = parser_->get();
        ws::UpgradeRequest up;
        up.head = head_;
        // True for HTTP/1.1 and later.
        up.http11 = req.version() >= 11;
        up.connection = req[http::field::connection];
        up.upgrade = req[http::field::upgrade];
        up.version = req[http::field::sec_websocket_version];
        if (auto it = req.find(http::field::sec_websocket_key); it != req.end())
            up.key = std::string(it->value());
        auto refusal = ws::handler(up);
        // A seat is taken only when the handshake is acceptable; with none free the answer is 503.
        auto seat = refusal ? std::nullopt : ws::take_seat();
        if (!refusal && !seat)
            refusal = plain(503, "Demasiadas conexiones en vivo");
        if (refusal) {
            if (!parser_->is_done())
                keep_alive_ = false;
            send(std::move(*refusal));
            return;
        }
        stream_.expires_never();
        // The socket leaves the Beast stream, so this session no longer owns it and ends once its
        // last shared pointer goes.
        ws::handle_socket(stream_.release_socket(), std::move(up), app_, std::move(*seat));
    }

    // -----------------------------------------------------------------------------------------
    // Answers

    template <class Fields> void add_cors(Fields& res, bool preflight) {
        // Vary is set on every answer, same-origin ones included, because the headers depend on
        // the request.
        res.set(http::field::vary, cors::vary);
        if (!admit_any_origin_)
            return; // same-origin only: no other page may read or preflight this route
        res.set(http::field::access_control_allow_origin, cors::allow_origin);
        if (preflight) {
            res.set(http::field::access_control_allow_methods, cors::allow_methods);
            res.set(http::field::access_control_allow_headers, cors::allow_headers);
        } else {
            res.set(http::field::access_control_expose_headers, cors::expose_headers);
        }
    }

    void send(Reply reply, bool preflight = false) {
        if (!parser_->is_done())
            keep_alive_ = false; // the unread rest of the request would be taken for the next one
        // The reply uses the request's HTTP version.
        auto res = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(reply.status), parser_->get().version());
        // An empty content type, as in 404, 405 and the OPTIONS answer, sends no Content-Type
        // header.
        if (!reply.content_type.empty())
            res->set(http::field::content_type, reply.content_type);
        if (!allow_.empty())
            res->set(http::field::allow, allow_);
        if (reply.retry_after > 0)
            res->set(http::field::retry_after, std::to_string(reply.retry_after));
        add_cors(*res, preflight);
        res->body() = std::move(reply.body);
        res->prepare_payload();
        write(std::move(res));
    }

    void send_static(std::string_view bytes, std::string_view content_type, bool no_cache) {
        using Body = http::span_body<const char>;
        // span_body points into the compiled-in bytes rather than holding a string of its own.
        auto res = std::make_shared<http::response<Body>>(http::status::ok,
                                                          parser_->get().version());
        res->set(http::field::content_type, content_type);
        if (no_cache)
            res->set(http::field::cache_control, "no-store, no-cache, must-revalidate");
        add_cors(*res, false);
        res->body() = Body::value_type(bytes.data(), bytes.size());
        res->prepare_payload();
        write(std::move(res));
    }

    template <class Body> void write(std::shared_ptr<http::response<Body>> res) {
        res->keep_alive(keep_alive_);
        stream_.expires_after(kIoTimeout);
        if (head_) {
            // HEAD: the GET answer's header, content-length included, and no body.
            auto header = std::make_shared<http::response<http::empty_body>>(std::move(res->base()));
            http::async_write(stream_, *header,
                              [self = shared_from_this(), header](beast::error_code ec,
                                                                 std::size_t) {
                                  self->after_write(ec);
                              });
            return;
        }
        http::async_write(stream_, *res,
                          [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                              self->after_write(ec);
                          });
    }

    void after_write(beast::error_code ec) {
        // A write error or a request without keep-alive ends the connection.
        if (ec || !keep_alive_) {
            close();
            return;
        }
        // State of the request just answered is reset: Allow, and the CORS admission that changing
        // routes turned off.
        allow_.clear();
        admit_any_origin_ = true;
        read_header();
    }

    // Malformed requests are refused outside the router, as plain text, and the connection closed.
    void send_malformed(unsigned status) {
        auto res = std::make_shared<http::response<http::empty_body>>(
            static_cast<http::status>(status), 11);
        res->keep_alive(false);
        res->content_length(0);
        stream_.expires_after(kIoTimeout);
        http::async_write(stream_, *res,
                          [self = shared_from_this(), res](beast::error_code, std::size_t) {
                              self->close();
                          });
    }

    // Ends the connection. What the client is still sending (the rest of a refused body) is read
    // and dropped for a moment, so that the close does not reset the connection before the client
    // has read the answer.
    void close() {
        beast::error_code ignored;
        // Only the sending side is shut, so the client sees the end of the answer while this side
        // still reads.
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        // The drain lasts at most the linger time; the timeout ends the read with an error, which
        // closes the stream.
        stream_.expires_after(kLingerTime);
        drain();
    }

    void drain() {
        // Every byte read is thrown away into scratch_; any error, the client's close or the
        // timeout included, closes the stream.
        stream_.async_read_some(net::buffer(scratch_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    if (ec)
                                        self->stream_.close();
                                    else
                                        self->drain();
                                });
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    // Re-created for each request by read_header.
    std::optional<http::request_parser<http::string_body>> parser_;
    AppState app_;
    // Holds back the apply reply for its pause.
    net::steady_timer apply_timer_;
    Handler handler_ = Handler::Root;
    bool head_ = false;
    bool keep_alive_ = true;
    // Reset to true after each answer; changing routes set it false.
    bool admit_any_origin_ = true;
    std::string allow_;
    std::string client_; // the peer's address, for the limit on failed password checks
    // Only a sink for the bytes that drain throws away.
    std::array<char, 8192> scratch_;
};

// ---------------------------------------------------------------------------------------------
// The listener

class Listener : public std::enable_shared_from_this<Listener> {
  public:
    Listener(net::io_context& io, tcp::acceptor acceptor, AppState app)
        : io_(io), acceptor_(std::move(acceptor)), app_(std::move(app)), retry_(io) {}

    void accept() {
        // Each connection gets its own strand, so a session's handlers never run at once even when
        // several threads run the io_context.
        acceptor_.async_accept(net::make_strand(io_),
                               [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
                                   self->on_accept(ec, std::move(s));
                               });
    }

  private:
    void on_accept(beast::error_code ec, tcp::socket socket) {
        if (!ec) {
            // The session lives on through the shared pointers in its pending handlers; the
            // listener keeps no reference to it.
            std::make_shared<HttpSession>(std::move(socket), app_)->run();
            accept();
            return;
        }
        // Errors of one connection are skipped; anything else (out of file handles, …) is
        // given a second before the next accept.
        if (ec == net::error::connection_refused || ec == net::error::connection_aborted ||
            ec == net::error::connection_reset) {
            accept();
            return;
        }
        // Other errors, such as running out of file descriptors, wait a second so that accepting
        // does not spin.
        retry_.expires_after(std::chrono::seconds(1));
        retry_.async_wait([self = shared_from_this()](beast::error_code) { self->accept(); });
    }

    net::io_context& io_;
    tcp::acceptor acceptor_;
    AppState app_;
    net::steady_timer retry_;
};

std::optional<tcp::acceptor> open_acceptor(net::io_context& io, std::uint16_t port,
                                           beast::error_code& ec) {
    // Listens on every IPv4 address of the machine.
    tcp::endpoint endpoint(net::ip::address_v4::any(), port);
    tcp::acceptor acceptor(io);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(net::socket_base::max_listen_connections, ec);
    // Each step runs only if the ones before it succeeded, so `ec` holds the first failure for the
    // caller's message.
    if (ec)
        return std::nullopt;
    return acceptor;
}

} // namespace

void serve(net::io_context& io, AppState app, std::uint16_t port) {
    auto logger = web_logger();
    // The message names localhost, though every IPv4 address is bound.
    logger->info("Web UI disponible en http://localhost:{}", port);
    logger->flush();
    beast::error_code ec;
    auto acceptor = open_acceptor(io, port, ec);
    if (!acceptor) {
        std::fprintf(stderr, "No se pudo abrir el puerto web: %s\n", ec.message().c_str());
        std::fflush(stderr);
        // _Exit ends the process at once with status 101, without destructors or atexit handlers.
        std::_Exit(101);
    }
    // The listener stays alive through the shared pointer in its pending accept.
    std::make_shared<Listener>(io, std::move(*acceptor), std::move(app))->accept();
    // serve does not return: this thread only sleeps, and the accepts and sessions run on the
    // threads that run `io`.
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(24));
}

} // namespace corvane::web
