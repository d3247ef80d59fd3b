#pragma once
// What transmit and receive descriptions share: how a device name is read, and how an inserted
// text is kept inside one property value of the launch syntax.

#include "config/config.hpp"

#include <cstdint>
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
// jitter buffer, which keeps the first copy of each sequence number. The elements of a path are
// named "path<N>" (media) and "path<N>_col", "path<N>_row" (repair streams), so that the engine can
// find and restart them one by one.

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

// How long the receiver may have to wait for a lost packet's repair: one whole matrix of the
// longest packets rtpL16pay makes. The jitter buffer's latency is the configured one plus this;
// 0 without forward error correction.
std::uint32_t repair_window_ms(const config::AoipConfig& cfg);

} // namespace corvane::pipeline::describe
