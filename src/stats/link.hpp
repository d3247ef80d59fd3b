#pragma once
// The link record: what each direction of the link measures right now (state, audio levels,
// transport figures, bit rate, jitter buffer, alarms). The engine's gatherers write it; the web
// service reads it for GET /api/link (JSON) and GET /metrics (Prometheus text format 0.0.4).
// It lives beside `Stats`, whose published form stays as it is.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::stats {

enum class LinkState { Stopped, Starting, Running, Retrying };
std::string_view state_name(LinkState s);

enum class Alarm { Silence, Loss, Retrying };
std::string_view alarm_name(Alarm a);

struct AudioFigures {
    // One entry per channel, in dBFS; empty optional for digital silence (minus infinity).
    std::vector<std::optional<double>> peak_dbfs;
    std::vector<std::optional<double>> rms_dbfs;
    // Samples at full scale seen by the level element since the pipeline was attached.
    std::uint64_t clipped = 0;
};

// From the SRT element's own statistics. "packets" are the packets sent (transmit) or received
// (receive). Fields the element does not report for its role stay empty.
struct SrtFigures {
    std::optional<double> rtt_ms;
    std::optional<double> latency_ms; // negotiated
    std::optional<double> rate_mbps;  // send or receive rate
    std::optional<double> bandwidth_mbps;
    std::optional<std::uint64_t> packets;
    std::optional<std::uint64_t> lost;
    std::optional<std::uint64_t> retransmitted;
    std::optional<std::uint64_t> dropped; // too late to play
    std::optional<std::uint64_t> bytes;
};

// Datagrams and bytes that passed the UDP element, counted on its pad.
struct UdpFigures {
    std::uint64_t datagrams = 0;
    std::uint64_t bytes = 0;
};

struct JitterBufferFigures {
    double latency_ms = 0;
    std::uint64_t pushed = 0;
    std::uint64_t lost = 0;
    std::uint64_t late = 0;
    std::uint64_t duplicates = 0;
    double avg_jitter_ms = 0;
};

// One path of a link sent or received over two paths.
struct PathLink {
    std::string name;                   // "path0", "path1"
    std::uint64_t packets = 0;          // media packets sent or received on the path
    std::optional<std::uint64_t> first; // receive: packets whose first copy came on this path
    std::uint64_t restarts = 0;         // restarts of the path's own elements
};

// Only for a link the settings protect (a second path, forward error correction).
struct ProtectionFigures {
    std::vector<PathLink> paths;             // empty with one path
    std::optional<std::uint64_t> duplicates; // receive over two paths: later copies dropped
    std::optional<std::uint64_t> repaired;   // receive with correction: packets rebuilt
};

// The share in percent of the first copies that came on `path`; empty without any first copy.
std::optional<double> first_share_pct(const ProtectionFigures& f, const PathLink& path);

struct DirectionLink {
    LinkState state = LinkState::Stopped;
    std::chrono::system_clock::time_point since{};
    std::string last_error;
    unsigned attempt = 0;
    // When the next attempt is due, while retrying; the seconds left are taken at each read.
    std::optional<std::chrono::steady_clock::time_point> next_attempt;
    // Only for SRT: whether the far end is connected at the last tick.
    std::optional<bool> srt_connected;

    AudioFigures audio;
    std::optional<SrtFigures> srt;
    std::optional<UdpFigures> udp;
    // Payload bit rate over the last second; empty until a second has been measured.
    std::optional<double> bitrate_kbps;
    std::optional<JitterBufferFigures> jitter_buffer;
    // Lost share in percent of the receive side's packets over the loss window.
    std::optional<double> loss_pct;
    std::vector<Alarm> alarms;
    std::optional<ProtectionFigures> protection;
};

struct Link {
    // Empty for a direction that is not configured to run.
    std::optional<DirectionLink> tx;
    std::optional<DirectionLink> rx;
};

// The moment a reader serializes at, so that the JSON and the metrics of one copy agree.
struct ReadClock {
    std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::now();
    std::chrono::system_clock::time_point wall = std::chrono::system_clock::now();
};

// Seconds until the next attempt at `now`, 0 once due; empty when none is planned.
std::optional<double> retry_in_secs(const DirectionLink& d, std::chrono::steady_clock::time_point now);

// GET /api/link: compact JSON, {"uptime_secs":…,"tx":{…}|null,"rx":{…}|null}; a direction has
// "protection" only when it has protection figures.
std::string to_json(const Link& link, std::chrono::seconds process_uptime, const ReadClock& at = {});

// GET /metrics: Prometheus text exposition format 0.0.4, every family with HELP and TYPE.
std::string to_metrics(const Link& link, std::chrono::seconds process_uptime,
                       std::string_view version, const ReadClock& at = {});
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The record behind its mutex, shared by reference count; it also knows when the process began.
struct SharedLink {
    mutable std::mutex mutex;
    Link value;
    const std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();

    Link copy() const {
        std::lock_guard lock(mutex);
        return value;
    }
    template <class F> void write(F&& f) {
        std::lock_guard lock(mutex);
        f(value);
    }
    std::chrono::seconds uptime(std::chrono::steady_clock::time_point now =
                                    std::chrono::steady_clock::now()) const {
        return std::chrono::duration_cast<std::chrono::seconds>(now - created);
    }
};
using SharedLinkPtr = std::shared_ptr<SharedLink>;

} // namespace corvane::stats
