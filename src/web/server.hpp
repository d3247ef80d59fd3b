#pragma once
// The web control service: listener, router and cross-origin layer.

#include "web/app_state.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>

namespace corvane::web {

// Opens "0.0.0.0:<port>" and serves connections on the worker threads of `io` for the rest of the
// process's life; the calling thread only waits. When the port cannot be opened the process ends
// with a message on standard error and exit status 101.
[[noreturn]] void serve(boost::asio::io_context& io, AppState app, std::uint16_t port);

} // namespace corvane::web
