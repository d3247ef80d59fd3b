#pragma once
// The adaptive latency loop of a receive pipeline ("clock recovery").

#include "config/config.hpp"
#include "pipeline/gst.hpp"
#include "stats/stats.hpp"

#include <gst/gst.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace corvane::pipeline::clock {

// The adaptive latency loop of one receive pipeline, stepped by the engine every 200 ms. Losses
// raise the jitter buffer's latency; the loss share is counted over the last five seconds.
class Adaptive {
  public:
    // The latency never goes below `floor_ms` (nor below the loop's own lower limit).
    Adaptive(GstElement* pipeline, std::uint32_t start_latency_ms, std::uint8_t target_fill_pct,
             std::uint32_t floor_ms = 0);

    // One tick: reads the jitter buffer's counters, stores them with the fill and the uptime in
    // the record, and corrects the latency when the window saw packets and the fill is off target.
    void tick(stats::SharedStats& stats);

    double latency_ms() const { return latency_; }
    // The jitter buffer's count of packets passed at the last tick.
    std::uint64_t pushed() const { return window_.back().pushed; }

  private:
    struct Counters {
        std::uint64_t pushed = 0;
        std::uint64_t lost = 0;
    };
    gst::ElementPtr jitter_buffer_;
    double latency_;
    double floor_;
    float target_;
    std::deque<Counters> window_; // the counters at each of the last ticks, oldest first
};

// The jitter buffer latency a receive pipeline starts with: that of the profile that runs, plus
// the time a repaired packet may take when forward error correction protects the link.
std::uint32_t start_latency_ms(const config::AoipConfig& cfg);

// One tick's arithmetic, apart so that its edges can be checked without a stream.

// The fill estimate in percent from the packets passed and lost in a window: 50 without losses,
// 0 from a quarter of the packets lost, so that losses read as a buffer running dry.
float fill_pct(std::uint64_t pushed, std::uint64_t lost);

struct Correction {
    double latency_ms;   // the new latency, within the limits
    double requested_ms; // the change asked for, before the limits
};
// Nothing inside the dead band.
std::optional<Correction> correct(double latency_ms, float fill_pct, float target);

// "Clock recovery: fill=70.0% → latency=49ms (Δ-1.0ms)"
std::string correction_line(float fill_pct, double latency_ms, double requested_ms);

} // namespace corvane::pipeline::clock
