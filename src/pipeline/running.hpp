#pragma once
// What a running transmit or receive pipeline shares: its slot, the way it is stopped, parsing,
// the bus thread's loop and the messages both bus threads handle alike.

#include "pipeline/gst.hpp"
#include "stats/stats.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace corvane::pipeline::running {

// One direction's process-wide slot: at most one pipeline of that direction runs.
class Slot {
  public:
    // Takes the pipeline out, leaving the slot empty, and stops it. Nothing when empty.
    void stop();
    // Puts a started pipeline in; one found there (an overlapping start) is stopped first.
    void put(gst::PipelinePtr pipeline);
    // A new reference to the pipeline in the slot, or nothing.
    gst::ElementPtr peek();

  private:
    std::mutex mutex_;
    gst::PipelinePtr pipeline_;
};

// Ends the pipeline's bus thread and sets the null state. A bus thread blocked in a pop without
// time-out is not woken by the null state, so it is told to end by a message of its own.
void halt(GstElement* pipeline);

// The launch parser's result, or its error message. Any returned object counts only without error.
std::expected<gst::ElementPtr, std::string> parse(const std::string& description);

// For a started pipeline whose bus thread is about to start: its bus keeps messages across the
// null state, so that the message that ends the bus thread cannot be flushed away before the
// thread has read it. The bus thread flushes the bus itself when it ends.
void keep_bus_messages(GstElement* pipeline);

// Pops messages, waiting without time-out, and hands each to `handle` until it returns false,
// the end message of `halt` arrives, or the bus yields nothing. Then drops whatever the bus holds
// or receives later.
void pump(GstBus* bus, const std::function<bool(GstMessage*)>& handle);

// A "level" element message: stores the first and second RMS values (or the first twice).
// False when the message is not a level message.
bool store_levels(GstMessage* message, stats::SharedStats& stats);

// End-of-stream and error: logs `eos_text`, or `error_prefix` and the error's message, and marks
// the record stopped. True when the message ended the run.
bool ends_run(GstMessage* message, spdlog::logger& log, std::string_view eos_text,
              std::string_view error_prefix, stats::SharedStats& stats);

// An unsigned 64-bit field, 0 when absent or of another type.
std::uint64_t u64_field(const GstStructure* s, const char* name);

namespace detail {
inline std::atomic<int> alive_threads{0};
} // namespace detail

// The engine's threads (bus threads, tickers, adaptive loops, controllers and their loops) that
// have not ended yet, counting until everything a thread owns is released.
inline int threads_alive() { return detail::alive_threads.load(); }

// Starts a detached engine thread. False when the system refuses one.
template <class F> bool spawn(F&& body) {
    auto& alive = detail::alive_threads;
    ++alive;
    try {
        std::thread([body = std::forward<F>(body), &alive]() mutable {
            {
                auto run = std::move(body);
                run();
            }
            --alive;
        }).detach();
        return true;
    } catch (const std::system_error&) {
        --alive;
        return false;
    }
}

} // namespace corvane::pipeline::running
