#pragma once
// The adaptive latency loop of a receive pipeline ("clock recovery").

#include "stats/stats.hpp"

#include <gst/gst.h>

#include <cstdint>

namespace corvane::pipeline::clock {

// Runs until the pipeline is in the null state or the statistics say it is no longer running.
// Takes over the given reference to the pipeline and releases it when it ends.
void run_adaptive(GstElement* pipeline, stats::SharedStatsPtr stats,
                  std::uint32_t start_latency_ms, std::uint8_t target_fill_pct);

} // namespace corvane::pipeline::clock
