#pragma once
// What each stage of a link holds the audio for, from the settings alone: the expected
// end-to-end delay that the console shows beside the latency settings and that bench/link-latency
// prints beside each measured figure.

#include "config/config.hpp"

namespace corvane::pipeline::delay {

struct Parts {
    double capture_ms = 0;  // the capture ring buffer; in low latency mode one period of it
    double codec_ms = 0;    // one encoder frame, its look-ahead, and filling one RTP packet
    double network_ms = 0;  // SRT's latency (0 for MPX over UDP)
    double jitter_ms = 0;   // the receiver's jitter buffer, with the FEC repair window
    double playback_ms = 0; // the playback ring buffer; in low latency mode less one period

    double total_ms() const { return capture_ms + codec_ms + network_ms + jitter_ms + playback_ms; }
};

// The same link for both ends: the sender's and the receiver's share of `cfg`.
Parts expected(const config::AoipConfig& cfg);

// {"capture_ms":…,"codec_ms":…,"network_ms":…,"jitter_ms":…,"playback_ms":…,"total_ms":…}
std::string to_json(const Parts& parts);

} // namespace corvane::pipeline::delay
