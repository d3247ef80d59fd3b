#pragma once
// Transmit: capture, measure, encode, RTP, then SRT (mono, stereo) or UDP (MPX).

#include "config/config.hpp"
#include "pipeline/describe.hpp"

#include <cstdint>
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

} // namespace corvane::pipeline::tx
