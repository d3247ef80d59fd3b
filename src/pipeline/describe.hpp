#pragma once
// What transmit and receive descriptions share: how a device name is read, and how an inserted
// text is kept inside one property value of the launch syntax.

#include "config/config.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::pipeline::describe {

enum class DeviceKind { Auto, Default, Alsa, Serial, Named };

// Decides by the already trimmed name.
DeviceKind classify(std::string_view trimmed);

// The property value as written into a description: unchanged when the launch parser reads it
// as one value, otherwise in double quotes with every double quote and backslash escaped.
std::string property_value(std::string_view text);

// The inside of a value that the description already encloses in double quotes: every double
// quote and backslash escaped.
std::string escape_quoted(std::string_view text);

// ---- Low latency mode ----------------------------------------------------------------------
// What the mode changes, and nothing the far end must match (codec, bit rate, sample rate and
// packet format stay as configured). The figures behind each number are in the README's
// "Latency" section.

// Ring buffer and period of a capture or playback element, in microseconds.
struct DeviceBuffer {
    std::uint64_t buffer_us;
    std::uint64_t period_us;
};

// Capture: the sound server's source delays by a multiple of its ring buffer, so that one is
// small: 10 ms in two periods of 5 ms (a 20 ms buffer measured 40 ms more end to end; periods
// of 2.5 ms left PCM with 12 ms gaps on a busy machine).
inline constexpr DeviceBuffer kLowCaptureBuffer{10000, 5000};
// Playback: 40 ms in periods of 10 ms; 20 ms in periods of 5 ms gained little and let a busy
// machine starve the sink (gaps of 100 ms).
inline constexpr DeviceBuffer kLowPlaybackBuffer{40000, 10000};
// MPX capture: periods of one processing block, eight of them in the ring buffer (four starved).
inline constexpr std::uint64_t kLowMpxCaptureBlocks = 8;

// Opus frames of 5 ms, in the low-delay application (2.5 ms look-ahead instead of 6.5 ms).
inline constexpr const char* kLowOpusOptions = " frame-size=5 audio-type=restricted-lowdelay";
// SRT latency when the settings name none; a LAN's round trip is well below a millisecond.
inline constexpr std::uint32_t kLowSrtLatencyMs = 20;
// The receive jitter buffer's starting latency, at most; the latency loop raises it on losses.
inline constexpr std::uint32_t kLowJitterMs = 20;

// The capture and playback buffers in low latency mode, by profile; absent in standard mode.
std::optional<DeviceBuffer> low_capture_buffer(const config::AoipConfig& cfg);
std::optional<DeviceBuffer> low_playback_buffer(const config::AoipConfig& cfg);

// " buffer-time=B latency-time=P", for elements derived from GStreamer's audio base classes.
std::string device_buffer_properties(const DeviceBuffer& b);

// The SRT latency both ends set: the configured one, else the low mode's default; absent (the
// element's own default) in standard mode without a configured value.
std::optional<std::uint32_t> srt_latency_ms(const config::AoipConfig& cfg);
// " latency=N" for srtsink and srtsrc, or nothing.
std::string srt_latency_property(const config::AoipConfig& cfg);

// One MPX processing block in microseconds (0 for a sample rate of 0).
std::uint64_t mpx_block_us(const config::MpxConfig& mpx);

} // namespace corvane::pipeline::describe
