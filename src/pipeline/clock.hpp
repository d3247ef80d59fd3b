#pragma once
// The adaptive latency loop of a receive pipeline ("clock recovery").

#include "stats/stats.hpp"

#include <gst/gst.h>

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::pipeline::clock {

// Runs until the pipeline is in the null state or the statistics say it is no longer running.
// Takes over the given reference to the pipeline and releases it when it ends.
void run_adaptive(GstElement* pipeline, stats::SharedStatsPtr stats,
                  std::uint32_t start_latency_ms, std::uint8_t target_fill_pct);

// One tick's arithmetic, apart so that its edges can be checked without a stream.

// The fill estimate in percent from the jitter buffer's counters: 50 without losses, 100 from a
// quarter of the packets lost.
float fill_pct(std::uint64_t pushed, std::uint64_t lost);

struct Correction {
    double latency_ms;   // the new latency, within the limits
    double requested_ms; // the change asked for, before the limits
};
// Nothing inside the dead band.
std::optional<Correction> correct(double latency_ms, float fill_pct, float target);

// "Clock recovery: fill=70.0% → latency=49ms (Δ-1.0ms)"
std::string correction_line(float fill_pct, double latency_ms, double requested_ms);

} // namespace corvane::pipeline::clock
