#pragma once
// What transmit and receive descriptions share: how a device name is read, and how an inserted
// text is kept inside one property value of the launch syntax.

#include "config/config.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// ---- Link protection ------------------------------------------------------------------------
// A second path carries every RTP packet a second time; the receiver merges both in front of its
// jitter buffer and keeps the first copy of each packet (the path keeper drops the later one; the
// merge forwards no stream announcements when the first copy changes path). The elements of a
// path are named "path<N>" (media) and "path<N>_col", "path<N>_row" (repair streams), so that the
// engine can find and restart them one by one.

// Whether the sender, or the receiver, runs a second path.
bool sends_two_paths(const config::NetworkConfig& net);
bool receives_two_paths(const config::NetworkConfig& net);

// The name of path `index`'s element, with `suffix` ("", "_col" or "_row").
std::string path_name(int index, std::string_view suffix = {});

// The sender's way out to one or two paths: the single sink text as it is, or a tee named `tee`
// feeding one branch per sink. Each branch runs in its own queue thread, drops its oldest packets
// rather than hold up the tee when its path stalls, and keeps its own failures to itself.
std::string fan_out(std::string_view tee, const std::vector<std::string>& sinks);

// Forward error correction of MPX over UDP (row and column repair streams of a packet matrix).
// Repair streams travel on the media port + 2 (columns) and + 4 (rows).
inline constexpr std::uint16_t kColumnPortOffset = 2;
inline constexpr std::uint16_t kRowPortOffset = 4;

// How long the receiver may have to wait for a lost packet's repair, in the longest packets
// rtpL16pay makes: one row without column repair, two whole matrices with it. The jitter
// buffer's latency is the configured one plus this; 0 without forward error correction.
std::uint32_t repair_window_ms(const config::AoipConfig& cfg);
// ---- Low latency mode ----------------------------------------------------------------------
// What the mode changes, and nothing the far end must match (codec, bit rate, sample rate and
// packet format stay as configured). The figures behind each number are in the README's
// "Latency" section.

// Ring buffer and period of a capture or playback element, in microseconds.
struct DeviceBuffer {
    std::uint64_t buffer_us;
    std::uint64_t period_us;
};

// Capture: 20 ms in four periods of 5 ms. The sender's network sink does not sync (see
// network_sink_sync), so the ring stays near empty and a sample waits about one period; two
// periods in the ring left holes of 4 ms every few tens of milliseconds.
inline constexpr DeviceBuffer kLowCaptureBuffer{20000, 5000};
// Playback: 40 ms in periods of 10 ms; 20 ms in periods of 5 ms let the sink run dry now and
// then (holes of 7-19 ms in a minute).
inline constexpr DeviceBuffer kLowPlaybackBuffer{40000, 10000};
// MPX capture: periods of one processing block, eight of them in the ring buffer.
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
// What the playing sink gets in low latency mode, nothing in standard mode: its ring buffer, no
// processing deadline (its default 20 ms only delays: the jitter buffer hands each packet on in
// time), and behind SRT a negative timestamp offset of SRT's latency. srtsrc hands packets on
// SRT's latency after they were sent, stamped with their arrival, and also reports that latency
// to the pipeline, which would wait for it a second time.
std::string low_playback_properties(const config::AoipConfig& cfg);

// " buffer-time=B latency-time=P", for elements derived from GStreamer's audio base classes.
std::string device_buffer_properties(const DeviceBuffer& b);

// The SRT latency both ends set: the configured one, else the low mode's default; absent (the
// element's own default) in standard mode without a configured value, and for MPX, which has no
// SRT.
std::optional<std::uint32_t> srt_latency_ms(const config::AoipConfig& cfg);
// " latency=N" for srtsink and srtsrc, or nothing.
std::string srt_latency_property(const config::AoipConfig& cfg);
// " sync=false" on the sender's network sinks in low latency mode, nothing otherwise. A network
// sink that syncs holds every packet for the pipeline's latency, which its processing deadline
// makes 20 ms more than the capture's period; the capture ring buffer then has to hold those
// 20 ms too, or it overruns.
std::string network_sink_sync(const config::AoipConfig& cfg);

// One MPX processing block in microseconds (0 for a sample rate of 0).
std::uint64_t mpx_block_us(const config::MpxConfig& mpx);

// The properties that encrypt an SRT element with the link's passphrase (AES, 32-byte key),
// with a leading space; empty when the link is not encrypted.
std::string srt_encryption(const config::NetworkConfig& net);

// The description as it may be logged: the value of every `passphrase=` property replaced by
// "***". The engine logs descriptions only through this.
std::string for_log(std::string_view description);

} // namespace corvane::pipeline::describe
