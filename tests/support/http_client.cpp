/*
 * Minimal HTTP/1.1 and raw TCP clients for tests, always aimed at the loopback address. Each call
 * builds its own io_context and Beast tcp_stream and runs every step as an asynchronous operation
 * driven to its end by complete, so the stream's expiry limits connect, write and read alike.
 * http_request sends one request and parses one whole response; raw_exchange sends bytes as they
 * are and collects whatever arrives; basic_auth builds an Authorization value with libsodium's
 * base64.
 */
#include "http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sodium.h>

#include <stdexcept>

namespace corvane::test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {
// Runs one asynchronous operation to its end, so that the stream's time-out applies.
template <class Start> beast::error_code complete(net::io_context& io, Start&& start) {
    beast::error_code result;
    start([&](beast::error_code ec, std::size_t = 0) { result = ec; });
    // run returns once the context has no work left, and a context that ran before must be
    // restarted, or run would return at once without the new handler.
    io.restart();
    io.run();
    return result;
}

void connect(net::io_context& io, beast::tcp_stream& stream, std::uint16_t port,
             const std::string& source = {}) {
    // Binding first, with port 0 so the system picks one, makes the server see `source` as the
    // client address; the destination is still 127.0.0.1.
    if (!source.empty()) {
        stream.socket().open(tcp::v4());
        stream.socket().bind(tcp::endpoint(net::ip::make_address_v4(source), 0));
    }
    auto ec = complete(io, [&](auto done) {
        stream.async_connect(tcp::endpoint(net::ip::address_v4::loopback(), port),
                             [done](beast::error_code ec) { done(ec); });
    });
    if (ec)
        throw std::runtime_error("connect: " + ec.message());
}
} // namespace

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    // Case-insensitive, returning the first match.
    for (const auto& [k, v] : headers)
        if (beast::iequals(k, name))
            return v;
    return std::nullopt;
}

HttpResponse http_request(std::uint16_t port, const std::string& method,
                          const std::string& target, const std::string& body,
                          const Headers& headers, std::chrono::milliseconds timeout,
                          const std::string& source) {
    net::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(timeout);
    connect(io, stream, port, source);

    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    // Host is added only when the caller did not give one; user headers are inserted, so
    // duplicates stay.
    if (!find_header(headers, "host"))
        req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    for (const auto& [k, v] : headers)
        req.insert(k, v);
    // POST and PUT get a body even when empty, so prepare_payload sends Content-Length: 0.
    if (!body.empty() || method == "POST" || method == "PUT") {
        req.body() = body;
        req.prepare_payload();
    }
    // A server may answer (and stop reading) before the whole body went out; its answer still
    // counts.
    auto write_ec = complete(io, [&](auto done) { http::async_write(stream, req, done); });

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Removes Beast's default body size limit, and skip tells the parser that a HEAD answer has no
    // body despite its Content-Length.
    parser.body_limit(boost::none);
    parser.skip(method == "HEAD");
    if (auto ec = complete(io, [&](auto done) { http::async_read(stream, buffer, parser, done); }))
        throw std::runtime_error("read: " + ec.message() +
                                 (write_ec ? " (write: " + write_ec.message() + ")" : ""));

    auto& res = parser.get();
    HttpResponse out;
    out.status = res.result_int();
    for (const auto& field : res)
        out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    out.body = std::move(res.body());
    beast::error_code ignored;
    // Shutdown errors are ignored: the response is already read.
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    return out;
}

std::string basic_auth(const std::string& user, const std::string& password) {
    std::string plain = user + ":" + password;
    // ENCODED_LEN counts a terminating NUL; the resize drops it. "u:p" (3 bytes) gives length 5,
    // text "dTpw", result "Basic dTpw".
    std::string out(sodium_base64_ENCODED_LEN(plain.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(plain.data()),
                      plain.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::char_traits<char>::length(out.c_str()));
    return "Basic " + out;
}

std::string raw_exchange(std::uint16_t port, const std::string& bytes,
                         std::chrono::milliseconds timeout, std::size_t max_bytes,
                         bool half_close) {
    net::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(timeout);
    connect(io, stream, port);
    std::string received;
    // A peer that answers and closes early may reset the connection before everything was
    // written; what it answered is still worth reading.
    complete(io, [&](auto done) { net::async_write(stream, net::buffer(bytes), done); });
    if (half_close) {
        beast::error_code ignored;
        // Sending FIN lets a server that reads until end of input start its answer.
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
    char chunk[4096];
    while (received.size() < max_bytes) {
        // The expiry is renewed for every read, so `timeout` limits each wait, not the whole
        // exchange.
        stream.expires_after(timeout);
        std::size_t n = 0;
        auto ec = complete(io, [&](auto done) {
            stream.async_read_some(net::buffer(chunk), [&, done](beast::error_code ec,
                                                                 std::size_t got) {
                n = got;
                done(ec);
            });
        });
        // Bytes from a read that ended with an error are kept too; the loop stops on end of
        // stream, reset or time-out, or once at least max_bytes arrived, which may be overshot by
        // up to one 4096-byte chunk.
        received.append(chunk, n);
        if (ec)
            break;
    }
    return received;
}

} // namespace corvane::test
