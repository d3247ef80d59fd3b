#pragma once
// Receive: SRT (mono, stereo) or UDP (MPX), jitter buffer, decode, measure, play.

#include "config/config.hpp"
#include "pipeline/describe.hpp"
#include "pipeline/error.hpp"
#include "pipeline/gst.hpp"
#include "stats/stats.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::pipeline::rx {

std::string audio_sink(std::string_view device);
// Low latency mode: `low` gives the ring buffer and period of the sound server's and ALSA's sinks
// (the automatic sink has no such properties).
std::string audio_sink(std::string_view device, const std::optional<describe::DeviceBuffer>& low);

// The receive jitter buffer's latency in milliseconds that the latency loop starts from.
// Standard mode: `mpx.jitter_buffer_ms`, whatever the profile, as the loop always did (the
// description itself starts from the profile's own value). Low latency mode: the latency the
// description starts the jitter buffer with, the profile's `jitter_buffer_ms` but at most
// describe::kLowJitterMs, so that the loop takes over without a jump and raises it on losses.
std::uint32_t jitter_latency_ms(const config::AoipConfig& cfg);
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
