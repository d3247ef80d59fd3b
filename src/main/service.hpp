#pragma once
// The last stretch of the service's start-up: the shared objects, the engine and its autostart, and
// the web service, which runs for the rest of the process's life.

#include "config/config.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>

namespace corvane::service {

// Never returns normally; ends the process (exit status 101 and a message on standard error)
// when the web port cannot be opened. `io` is already being run by the worker threads.
[[noreturn]] void run(boost::asio::io_context& io, config::AoipConfig loaded,
                      std::uint16_t web_port);

} // namespace corvane::service
