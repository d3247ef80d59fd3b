#pragma once
// Receive: SRT (mono, stereo) or UDP (MPX), jitter buffer, decode, measure, play.

#include "config/config.hpp"

#include <string>
#include <string_view>

namespace corvane::pipeline::rx {

std::string audio_sink(std::string_view device);
// The whole launch description for the settings' profile.
std::string describe(const config::AoipConfig& cfg);

} // namespace corvane::pipeline::rx
