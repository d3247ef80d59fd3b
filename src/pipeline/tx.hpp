#pragma once
// Transmit: capture, measure, encode, RTP, then SRT (mono, stereo) or UDP (MPX).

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

namespace corvane::pipeline::tx {

std::string audio_src(std::string_view device, std::uint64_t buffer_time_us);
std::string codec_encoder(config::Codec codec, std::uint32_t bitrate_kbps);
// Low latency mode: `low` gives the ring buffer and period of the sound server's and ALSA's
// sources (the automatic and PipeWire sources have no such properties); the Opus encoder takes
// short frames in its low-delay application, the other encoders are left as they are.
std::string audio_src(std::string_view device, std::uint64_t buffer_time_us,
                      const std::optional<describe::DeviceBuffer>& low);
std::string codec_encoder(config::Codec codec, std::uint32_t bitrate_kbps, bool low_latency);
// The whole launch description for the settings' profile.
std::string describe(const config::AoipConfig& cfg);

// Stops any running transmit pipeline, then builds, starts and registers a new one.
std::expected<void, PipelineError> start(const config::AoipConfig& cfg,
                                         stats::SharedStatsPtr stats);
// Never fails; does nothing when no transmit pipeline runs. Does not touch the statistics.
void stop();

// A new reference to the transmit pipeline held in the slot, for inspection; empty when none.
gst::ElementPtr current();

} // namespace corvane::pipeline::tx
