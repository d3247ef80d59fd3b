#pragma once
// Receive: SRT (mono, stereo) or UDP (MPX), jitter buffer, decode, measure, play.

#include "config/config.hpp"
#include "pipeline/error.hpp"
#include "pipeline/gst.hpp"
#include "stats/stats.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace corvane::pipeline::rx {

std::string audio_sink(std::string_view device);
// The whole launch description for the settings' profile.
std::string describe(const config::AoipConfig& cfg);

// Stops any running receive pipeline, then builds, starts and registers a new one, with its bus
// thread and its adaptive latency loop.
std::expected<void, PipelineError> start(const config::AoipConfig& cfg,
                                         stats::SharedStatsPtr stats);
// Never fails; does nothing when no receive pipeline runs. Does not touch the statistics.
void stop();

// A new reference to the receive pipeline held in the slot, for inspection; empty when none.
gst::ElementPtr current();

} // namespace corvane::pipeline::rx
