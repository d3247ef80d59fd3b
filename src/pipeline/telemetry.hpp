#pragma once
// The gatherer of one direction's link figures (stats/link.hpp). The engine owns one Direction per
// direction and drives it from its own thread:
//
//   set_state(...)      whenever the direction's state changes (stopped, starting, running,
//                       retrying with the attempt number and when the next attempt is due);
//   attach(pipeline)    once a pipeline of this direction is playing: finds its srtsink/srtsrc,
//                       udpsink/udpsrc, rtpjitterbuffer and level elements and puts byte counters
//                       on the network side and a clip counter on the level element;
//   on_message(m)       for every message of that pipeline's bus (level messages carry peak and
//                       RMS per channel); other messages are ignored, so every one may be passed;
//   tick()              every kTickPeriod while attached: reads the SRT and jitter-buffer
//                       statistics, the bit rate over the last second and the alarms;
//   protection(f)       before a tick, for a protected link: the figures per path and of the
//                       correction, published with the tick;
//   detach()            before the pipeline is stopped or dropped: removes the counters and
//                       clears the live figures (state and last error stay);
//   unconfigured()      when the direction is not part of the settings: it reads as null.
//
// Every call publishes the direction into the SharedLink at once. Pad probes run on streaming
// threads and only touch atomic counters; everything else happens on the caller's thread.

#include "pipeline/gst.hpp"
#include "stats/link.hpp"

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::pipeline::telemetry {

using namespace std::chrono_literals;

inline constexpr auto kTickPeriod = 200ms;

// The alarm thresholds of the link, all in one place.
struct Thresholds {
    // Silence: every channel's RMS below this level for `silence_hold`.
    double silence_dbfs = -50.0;
    std::chrono::milliseconds silence_hold = 10s;
    // Loss: the receive side's lost share of packets above this over `loss_window`.
    double loss_pct = 2.0;
    std::chrono::milliseconds loss_window = 10s;
    // The jitter buffer declares packets lost while a stream starts up (the first packets meet a
    // buffer that has not settled); loss is counted from this long after attaching.
    std::chrono::milliseconds loss_settle = 2s;
    // Levels older than this count as silence: a pipeline that gets no audio posts no levels.
    std::chrono::milliseconds level_stale = 1s;
    // Span of the bit rate measurement.
    std::chrono::milliseconds bitrate_span = 1s;
};
inline constexpr Thresholds kThresholds{};

enum class Dir { Tx, Rx };

class Direction {
  public:
    Direction(Dir dir, std::shared_ptr<stats::SharedLink> link,
              const Thresholds& thresholds = kThresholds);
    ~Direction();
    Direction(const Direction&) = delete;
    Direction& operator=(const Direction&) = delete;

    // `error` empty when there is none to report; a non-empty error stays until the next one.
    // `next_attempt` only while retrying.
    void set_state(stats::LinkState state, const std::string& error = {}, unsigned attempt = 0,
                   std::optional<std::chrono::steady_clock::time_point> next_attempt = {});
    void attach(GstElement* pipeline);
    void detach();
    void on_message(GstMessage* message);
    void tick();
    void protection(stats::ProtectionFigures figures);
    void unconfigured();

    struct Counters; // shared with the pad probes

  private:
    struct Probe {
        gst::ElementPtr pad_owner; // keeps the pad's element alive while the probe is on
        GstPad* pad = nullptr;     // owned below
        gulong id = 0;
    };
    struct Sample {
        std::chrono::steady_clock::time_point at;
        std::uint64_t a = 0; // bytes, or packets pushed
        std::uint64_t b = 0; // lost packets
    };

    void publish();
    void read_srt();
    void read_jitter_buffer(std::chrono::steady_clock::time_point now);
    void measure_bitrate(std::chrono::steady_clock::time_point now);
    void judge_silence(std::chrono::steady_clock::time_point now);
    void raise(stats::Alarm alarm, bool on, std::chrono::steady_clock::time_point now,
               const std::string& detail);
    void add_probe(GstElement* element, const char* pad_name, bool clip);
    void remove_probes();
    const char* tag() const;

    Dir dir_;
    std::shared_ptr<stats::SharedLink> link_;
    Thresholds limits_;
    stats::DirectionLink cur_;
    bool configured_ = false;

    gst::ElementPtr srt_, udp_, jitter_buffer_, level_;
    std::vector<Probe> probes_;
    std::shared_ptr<Counters> counters_;

    std::deque<Sample> bytes_history_;
    std::deque<Sample> loss_history_;
    std::chrono::steady_clock::time_point attached_at_{};
    std::optional<std::chrono::steady_clock::time_point> last_level_;
    std::optional<std::chrono::steady_clock::time_point> silent_since_;
    std::optional<std::chrono::steady_clock::time_point> raised_at_[3];
};

} // namespace corvane::pipeline::telemetry
