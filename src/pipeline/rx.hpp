#pragma once
// Receive: SRT (mono, stereo) or UDP (MPX), jitter buffer, decode, measure, play.

#include "config/config.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::pipeline::rx {

std::string audio_sink(std::string_view device);
// `properties` go on the sound server's and ALSA's sinks (the automatic sink has none of them):
// in low latency mode, describe::low_playback_properties.
std::string audio_sink(std::string_view device, std::string_view properties);

// The receive jitter buffer's latency in milliseconds, without the repair window of forward error
// correction: the profile's own `jitter_buffer_ms`, in low latency mode at most
// describe::kLowJitterMs. The description and the latency loop both start from it.
std::uint32_t jitter_latency_ms(const config::AoipConfig& cfg);
// The whole launch description for the settings' profile.
std::string describe(const config::AoipConfig& cfg);

} // namespace corvane::pipeline::rx
