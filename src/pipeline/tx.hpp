#pragma once
// Transmit: capture, measure, encode, RTP, then SRT (mono, stereo) or UDP (MPX).

#include "config/config.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::pipeline::tx {

std::string audio_src(std::string_view device, std::uint64_t buffer_time_us);
std::string codec_encoder(config::Codec codec, std::uint32_t bitrate_kbps);
// The whole launch description for the settings' profile.
std::string describe(const config::AoipConfig& cfg);

} // namespace corvane::pipeline::tx
