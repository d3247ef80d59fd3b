#pragma once
// The live statistics record written by the engine and read by the web service.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace corvane::stats {

struct Stats {
    bool running = false;
    float buffer_fill_pct = 0.0f;
    float latency_ms = 0.0f;
    float bitrate_kbps = 0.0f;
    std::uint64_t packets_rx = 0;
    std::uint64_t packets_lost = 0;
    float level_l = 0.0f;
    float level_r = 0.0f;
    std::uint64_t uptime_secs = 0;
    std::optional<std::chrono::steady_clock::time_point> started_at;

    // running true and started_at now, together.
    void mark_started(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    // running false, started_at cleared, uptime 0; every other field keeps its value.
    void mark_stopped();
    // uptime_secs <- whole seconds since started_at, when there is one.
    void update_uptime(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
};

// Compact JSON with the nine published keys in order; non-finite floats as null.
std::string to_json(const Stats& s);

// Shortest text that reads back as the same float, with ".0" on whole numbers; "null" when
// not finite.
std::string format_float(float v);

// The record behind its reader-writer lock, shared by reference count.
struct SharedStats {
    mutable std::shared_mutex mutex;
    Stats value;

    Stats copy() const {
        std::shared_lock lock(mutex);
        return value;
    }
    template <class F> void write(F&& f) {
        std::unique_lock lock(mutex);
        f(value);
    }
};
using SharedStatsPtr = std::shared_ptr<SharedStats>;

} // namespace corvane::stats
