/*
 * Renders a snapshot of the link, with an optional sender (tx) and receiver (rx) direction, as a
 * JSON document and as Prometheus text exposition. Both outputs format figures through number(),
 * so a value reads the same in each. The JSON side nests builders: to_json writes one object per
 * direction through json_direction, which adds transport, jitter-buffer and protection
 * sub-objects. The metrics side gathers the present directions into a list of Dir, and each family
 * picks an optional figure per direction, leaving out directions that lack it. An absent direction
 * is null in JSON and has no samples in the metrics.
 */
#include "stats/link.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <functional>

namespace corvane::stats {

// Retrying falls out of the switch to the final return, so every state gets a name.
std::string_view state_name(LinkState s) {
    switch (s) {
    case LinkState::Stopped:
        return "stopped";
    case LinkState::Starting:
        return "starting";
    case LinkState::Running:
        return "running";
    case LinkState::Retrying:
        break;
    }
    return "retrying";
}

// As with state_name, Retrying leaves the switch and takes the final return.
std::string_view alarm_name(Alarm a) {
    switch (a) {
    case Alarm::Silence:
        return "silence";
    case Alarm::Loss:
        return "loss";
    case Alarm::Retrying:
        break;
    }
    return "retrying";
}

// A figure exists only while retrying with a known next attempt. An attempt already due clamps to
// 0: due 1.5 s after now gives 1.5, due 0.2 s before now gives 0.
std::optional<double> retry_in_secs(const DirectionLink& d,
                                    std::chrono::steady_clock::time_point now) {
    if (d.state != LinkState::Retrying || !d.next_attempt)
        return std::nullopt;
    auto left = std::chrono::duration<double>(*d.next_attempt - now).count();
    return left > 0 ? left : 0.0;
}

namespace {

// Figures are written to a thousandth: both outputs read the same text, and a monitoring script
// has no use for the noise below it. Not finite: null (JSON) or NaN (metrics).
std::string number(double v) {
    // An empty result marks a non-finite value; json_number turns it into null. metric_number
    // deals with NaN and infinities before calling here.
    if (!std::isfinite(v))
        return {};
    // Rounds to a thousandth, so 1.23456 becomes 1.235 and 0.0004 becomes 0.
    v = std::round(v * 1000.0) / 1000.0;
    // Rounding -0.0004 gives negative zero, which compares equal to 0; assigning a plain 0 drops
    // the sign bit before to_chars sees it.
    if (v == 0)
        v = 0; // no "-0"
    char buf[64];
    // Without a precision argument, to_chars writes the shortest text that reads back as the same
    // double, so 1.235 is written as "1.235".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, end);
}

// Both an absent value and a non-finite one come out as JSON null.
std::string json_number(std::optional<double> v) {
    auto text = v ? number(*v) : std::string();
    return text.empty() ? "null" : text;
}

std::string json_count(std::optional<std::uint64_t> v) {
    return v ? std::to_string(*v) : "null";
}

// Boost.JSON serialisation adds the quotes and escapes control characters, quotes and backslashes.
std::string json_string(std::string_view s) {
    return boost::json::serialize(boost::json::string(s));
}

// Writes UTC to the whole second with a trailing Z; any fraction of a second is dropped.
std::string iso_time(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::int64_t unix_secs(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// One entry per channel in channel order; a channel without a level reads null, for example
// [-3.5,null].
std::string json_levels(const std::vector<std::optional<double>>& levels) {
    std::string out = "[";
    for (std::size_t i = 0; i < levels.size(); ++i) {
        if (i)
            out += ',';
        out += json_number(levels[i]);
    }
    return out + ']';
}

// SRT figures take precedence over UDP figures; with neither, the transport is null.
std::string json_transport(const DirectionLink& d) {
    if (d.srt) {
        const auto& s = *d.srt;
        return R"({"kind":"srt","rtt_ms":)" + json_number(s.rtt_ms) +
               ",\"latency_ms\":" + json_number(s.latency_ms) +
               ",\"rate_mbps\":" + json_number(s.rate_mbps) +
               ",\"bandwidth_mbps\":" + json_number(s.bandwidth_mbps) +
               ",\"packets\":" + json_count(s.packets) + ",\"lost\":" + json_count(s.lost) +
               ",\"retransmitted\":" + json_count(s.retransmitted) +
               ",\"dropped\":" + json_count(s.dropped) + ",\"bytes\":" + json_count(s.bytes) + '}';
    }
    if (d.udp)
        return R"({"kind":"udp","datagrams":)" + std::to_string(d.udp->datagrams) +
               ",\"bytes\":" + std::to_string(d.udp->bytes) + '}';
    return "null";
}

std::string json_jitter_buffer(const std::optional<JitterBufferFigures>& jb) {
    if (!jb)
        return "null";
    return "{\"latency_ms\":" + json_number(jb->latency_ms) +
           ",\"pushed\":" + std::to_string(jb->pushed) + ",\"lost\":" + std::to_string(jb->lost) +
           ",\"late\":" + std::to_string(jb->late) +
           ",\"duplicates\":" + std::to_string(jb->duplicates) +
           ",\"avg_jitter_ms\":" + json_number(jb->avg_jitter_ms) + '}';
}

// Each path's first share is taken against the first-arrival counts of all paths in the same
// figures.
std::string json_protection(const ProtectionFigures& f) {
    std::string out = "{\"paths\":[";
    for (std::size_t i = 0; i < f.paths.size(); ++i) {
        const auto& p = f.paths[i];
        out += (i ? "," : "") + ("{\"name\":" + json_string(p.name)) +
               ",\"packets\":" + std::to_string(p.packets) +
               ",\"first_share_pct\":" + json_number(first_share_pct(f, p)) +
               ",\"restarts\":" + std::to_string(p.restarts) + '}';
    }
    return out + "],\"duplicates\":" + json_count(f.duplicates) +
           ",\"fec_repaired\":" + json_count(f.repaired) + '}';
}

// The receive flag adds jitter_buffer and loss_pct, which only the receiver reports. protection is
// left out entirely when absent rather than written as null.
std::string json_direction(const std::optional<DirectionLink>& dir, bool receive,
                           const ReadClock& at) {
    if (!dir)
        return "null";
    const auto& d = *dir;
    std::string out = "{\"state\":" + json_string(state_name(d.state));
    out += ",\"since\":" + json_string(iso_time(d.since));
    out += ",\"since_unix\":" + std::to_string(unix_secs(d.since));
    out += ",\"attempt\":" + std::to_string(d.attempt);
    out += ",\"retry_in_secs\":" + json_number(retry_in_secs(d, at.steady));
    // An empty error string stands for no error and is written as null.
    out += ",\"last_error\":" + (d.last_error.empty() ? "null" : json_string(d.last_error));
    out += ",\"srt_connected\":";
    // Three-valued: unknown is null, otherwise true or false.
    out += d.srt_connected ? (*d.srt_connected ? "true" : "false") : "null";
    out += ",\"bitrate_kbps\":" + json_number(d.bitrate_kbps);
    out += ",\"alarms\":[";
    for (std::size_t i = 0; i < d.alarms.size(); ++i)
        out += (i ? "," : "") + json_string(alarm_name(d.alarms[i]));
    out += "],\"audio\":{\"peak_dbfs\":" + json_levels(d.audio.peak_dbfs);
    out += ",\"rms_dbfs\":" + json_levels(d.audio.rms_dbfs);
    out += ",\"clipped\":" + std::to_string(d.audio.clipped) + '}';
    out += ",\"transport\":" + json_transport(d);
    if (receive) {
        out += ",\"jitter_buffer\":" + json_jitter_buffer(d.jitter_buffer);
        out += ",\"loss_pct\":" + json_number(d.loss_pct);
    }
    if (d.protection)
        out += ",\"protection\":" + json_protection(*d.protection);
    return out + '}';
}

// --- Prometheus text ------------------------------------------------------------------------

std::string metric_number(double v) {
    if (std::isnan(v))
        return "NaN";
    if (std::isinf(v))
        return v > 0 ? "+Inf" : "-Inf";
    return number(v);
}

struct Sample {
    std::string labels; // inside the braces
    double value;
};

// Accumulates exposition text: each family writes its HELP line, its TYPE line and then one line
// per sample, every metric name prefixed with corvane_. A family with no samples still gets its
// HELP and TYPE lines.
class Exposition {
  public:
    void family(std::string_view name, std::string_view type, std::string_view help,
                const std::vector<Sample>& samples) {
        out_ += "# HELP corvane_";
        out_ += name;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE corvane_";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
        for (const auto& s : samples) {
            out_ += "corvane_";
            out_ += name;
            // A sample without labels gets no braces, as in the process uptime line.
            if (!s.labels.empty())
                out_ += '{' + s.labels + '}';
            out_ += ' ' + metric_number(s.value) + '\n';
        }
    }
    // Moves the buffer out, so it is called once after the last family.
    std::string take() { return std::move(out_); }

  private:
    std::string out_;
};

// Escapes a label value as the exposition format needs: a backslash or quote gets a backslash
// before it and a newline becomes the two characters \n, so a"b turns into a\"b.
std::string label_value(std::string_view v) {
    std::string out;
    for (char c : v) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// Pairs a label name with a direction of the Link being rendered; the pointer is valid only during
// the to_metrics call that built it.
struct Dir {
    const char* name;
    const DirectionLink* link;
};

std::string dir_label(const Dir& d) { return std::string("direction=\"") + d.name + '"'; }

// One sample per configured direction that has the figure.
using Pick = std::function<std::optional<double>(const DirectionLink&)>;
// A direction for which pick returns nothing gets no sample, so a figure a direction does not have
// is missing rather than zero.
std::vector<Sample> per_direction(const std::vector<Dir>& dirs, const Pick& pick) {
    std::vector<Sample> out;
    for (const auto& d : dirs)
        if (auto v = pick(*d.link))
            out.push_back({dir_label(d), *v});
    return out;
}

template <class T> std::optional<double> as_double(const std::optional<T>& v) {
    return v ? std::optional<double>(static_cast<double>(*v)) : std::nullopt;
}

// The member pointer selects peak or RMS. A channel without a level reads minus infinity, written
// -Inf. A stereo rx with left at -6 and right missing yields channel="0" at -6 and channel="1" at
// -Inf.
std::vector<Sample> levels(const std::vector<Dir>& dirs,
                           std::vector<std::optional<double>> AudioFigures::*member) {
    std::vector<Sample> out;
    for (const auto& d : dirs) {
        const auto& values = d.link->audio.*member;
        for (std::size_t i = 0; i < values.size(); ++i)
            out.push_back({dir_label(d) + ",channel=\"" + std::to_string(i) + '"',
                           values[i].value_or(-INFINITY)});
    }
    return out;
}

} // namespace

// Uptime comes first, then tx as a sender and rx as a receiver; an absent direction is null.
std::string to_json(const Link& link, std::chrono::seconds process_uptime, const ReadClock& at) {
    return "{\"uptime_secs\":" + std::to_string(process_uptime.count()) +
           ",\"tx\":" + json_direction(link.tx, false, at) +
           ",\"rx\":" + json_direction(link.rx, true, at) + '}';
}

// The figures of protected links, only when a direction has them.
void protection_families(Exposition& e, const std::vector<Dir>& dirs) {
    // When no direction is protected, none of these families is written, not even their HELP and
    // TYPE lines.
    if (std::none_of(dirs.begin(), dirs.end(), [](const Dir& d) { return d.link->protection; }))
        return;
    // One sample per path of each protected direction, labelled with both the direction and the
    // path name.
    auto per_path = [&](auto pick) {
        std::vector<Sample> out;
        for (const auto& d : dirs) {
            if (!d.link->protection)
                continue;
            for (const auto& p : d.link->protection->paths)
                if (std::optional<double> v = pick(*d.link->protection, p))
                    out.push_back({dir_label(d) + ",path=\"" + label_value(p.name) + '"', *v});
        }
        return out;
    };
    e.family("path_packets_total", "counter", "Media packets sent (tx) or received (rx) per path.",
             per_path([](const ProtectionFigures&, const PathLink& p) {
                 return std::optional<double>(static_cast<double>(p.packets));
             }));
    e.family("path_first_share_percent", "gauge",
             "Share of packets whose first copy came on each path, in percent.",
             per_path([](const ProtectionFigures& f, const PathLink& p) {
                 return first_share_pct(f, p);
             }));
    e.family("path_restarts_total", "counter", "Restarts of one path's own elements.",
             per_path([](const ProtectionFigures&, const PathLink& p) {
                 return std::optional<double>(static_cast<double>(p.restarts));
             }));
    // One sample per protected direction; a protected direction whose count is absent gets no
    // sample.
    auto whole = [&](auto pick) {
        return per_direction(dirs, [pick](const DirectionLink& d) -> std::optional<double> {
            return d.protection ? as_double(pick(*d.protection)) : std::nullopt;
        });
    };
    e.family("path_duplicates_total", "counter",
             "Later copies of packets another path delivered first, dropped.",
             whole([](const ProtectionFigures& f) { return f.duplicates; }));
    e.family("fec_repaired_total", "counter", "Packets the forward error correction rebuilt.",
             whole([](const ProtectionFigures& f) { return f.repaired; }));
}

std::string to_metrics(const Link& link, std::chrono::seconds process_uptime,
                       std::string_view version, const ReadClock& at) {
    // Only present directions are listed, tx before rx, and every family keeps that order.
    std::vector<Dir> dirs;
    if (link.tx)
        dirs.push_back({"tx", &*link.tx});
    if (link.rx)
        dirs.push_back({"rx", &*link.rx});

    Exposition e;
    e.family("build_info", "gauge", "Version of the running program (value always 1).",
             {{"version=\"" + label_value(version) + '"', 1}});
    e.family("process_uptime_seconds", "gauge", "Seconds since the process started.",
             {{"", static_cast<double>(process_uptime.count())}});
    e.family("direction_configured", "gauge",
             "1 for each direction configured to run: tx (sender), rx (receiver).",
             per_direction(dirs, [](const DirectionLink&) { return 1.0; }));

    // Four samples per direction, one for each state, and exactly the current state's sample is 1.
    std::vector<Sample> states;
    for (const auto& d : dirs)
        for (auto s : {LinkState::Stopped, LinkState::Starting, LinkState::Running,
                       LinkState::Retrying})
            states.push_back({dir_label(d) + ",state=\"" + std::string(state_name(s)) + '"',
                              d.link->state == s ? 1.0 : 0.0});
    e.family("link_state", "gauge", "1 for the state each direction is in, 0 for the others.",
             states);
    e.family("link_state_since_seconds", "gauge", "Unix time at which the state was entered.",
             per_direction(dirs, [](const DirectionLink& d) {
                 return std::optional<double>(static_cast<double>(unix_secs(d.since)));
             }));
    e.family("link_attempt", "gauge", "Start attempt number of the current run of retries.",
             per_direction(dirs, [](const DirectionLink& d) {
                 return std::optional<double>(d.attempt);
             }));
    e.family("link_retry_in_seconds", "gauge", "Seconds until the next start attempt.",
             per_direction(dirs, [&](const DirectionLink& d) { return retry_in_secs(d, at.steady); }));
    e.family("srt_connected", "gauge", "1 while the SRT far end is connected.",
             per_direction(dirs, [](const DirectionLink& d) {
                 return d.srt_connected ? std::optional<double>(*d.srt_connected ? 1 : 0)
                                        : std::nullopt;
             }));

    // Three samples per direction, 1 for each alarm found in the direction's list and 0 for the
    // rest.
    std::vector<Sample> alarms;
    for (const auto& d : dirs)
        for (auto a : {Alarm::Silence, Alarm::Loss, Alarm::Retrying}) {
            bool on = std::find(d.link->alarms.begin(), d.link->alarms.end(), a) !=
                      d.link->alarms.end();
            alarms.push_back({dir_label(d) + ",alarm=\"" + std::string(alarm_name(a)) + '"',
                              on ? 1.0 : 0.0});
        }
    e.family("alarm", "gauge", "1 while the alarm is raised.", alarms);

    // Each family below skips a direction for which the figure is absent.
    e.family("bitrate_kbps", "gauge", "Payload bit rate over the last second, in kbit/s.",
             per_direction(dirs, [](const DirectionLink& d) { return d.bitrate_kbps; }));
    e.family("audio_peak_dbfs", "gauge", "Peak level per channel in dBFS (-Inf for silence).",
             levels(dirs, &AudioFigures::peak_dbfs));
    e.family("audio_rms_dbfs", "gauge", "RMS level per channel in dBFS (-Inf for silence).",
             levels(dirs, &AudioFigures::rms_dbfs));
    e.family("audio_clipped_samples_total", "counter", "Samples at full scale.",
             per_direction(dirs, [](const DirectionLink& d) {
                 return std::optional<double>(static_cast<double>(d.audio.clipped));
             }));

    // Directions without SRT figures get no sample, and neither does an SRT figure that is itself
    // absent.
    auto srt = [&](auto pick) {
        return per_direction(dirs, [pick](const DirectionLink& d) -> std::optional<double> {
            return d.srt ? pick(*d.srt) : std::nullopt;
        });
    };
    e.family("srt_rtt_ms", "gauge", "SRT round-trip time in ms.",
             srt([](const SrtFigures& s) { return s.rtt_ms; }));
    e.family("srt_latency_ms", "gauge", "SRT negotiated latency in ms.",
             srt([](const SrtFigures& s) { return s.latency_ms; }));
    e.family("srt_rate_mbps", "gauge", "SRT send (tx) or receive (rx) rate in Mbit/s.",
             srt([](const SrtFigures& s) { return s.rate_mbps; }));
    e.family("srt_bandwidth_mbps", "gauge", "SRT estimate of the link bandwidth in Mbit/s.",
             srt([](const SrtFigures& s) { return s.bandwidth_mbps; }));
    e.family("srt_packets_total", "counter", "SRT packets sent (tx) or received (rx).",
             srt([](const SrtFigures& s) { return as_double(s.packets); }));
    e.family("srt_lost_total", "counter", "SRT packets reported lost.",
             srt([](const SrtFigures& s) { return as_double(s.lost); }));
    e.family("srt_retransmitted_total", "counter",
             "SRT packets retransmitted (tx) or retransmissions requested (rx).",
             srt([](const SrtFigures& s) { return as_double(s.retransmitted); }));
    e.family("srt_dropped_total", "counter", "SRT packets dropped as too late to play.",
             srt([](const SrtFigures& s) { return as_double(s.dropped); }));
    e.family("srt_bytes_total", "counter", "SRT payload bytes sent (tx) or received (rx).",
             srt([](const SrtFigures& s) { return as_double(s.bytes); }));

    auto udp = [&](auto pick) {
        return per_direction(dirs, [pick](const DirectionLink& d) -> std::optional<double> {
            return d.udp ? std::optional<double>(static_cast<double>(pick(*d.udp))) : std::nullopt;
        });
    };
    e.family("udp_datagrams_total", "counter", "UDP datagrams sent (tx) or received (rx).",
             udp([](const UdpFigures& u) { return u.datagrams; }));
    e.family("udp_bytes_total", "counter", "UDP payload bytes sent (tx) or received (rx).",
             udp([](const UdpFigures& u) { return u.bytes; }));

    // Only a direction with jitter-buffer figures contributes, which in practice means the
    // receiver.
    auto jb = [&](auto pick) {
        return per_direction(dirs, [pick](const DirectionLink& d) -> std::optional<double> {
            return d.jitter_buffer ? std::optional<double>(pick(*d.jitter_buffer)) : std::nullopt;
        });
    };
    e.family("jitter_buffer_latency_ms", "gauge", "Latency set on the receive jitter buffer in ms.",
             jb([](const JitterBufferFigures& j) { return j.latency_ms; }));
    e.family("jitter_buffer_pushed_total", "counter", "Packets the jitter buffer passed on.",
             jb([](const JitterBufferFigures& j) { return static_cast<double>(j.pushed); }));
    e.family("jitter_buffer_lost_total", "counter", "Packets the jitter buffer declared lost.",
             jb([](const JitterBufferFigures& j) { return static_cast<double>(j.lost); }));
    e.family("jitter_buffer_late_total", "counter", "Packets that reached the jitter buffer late.",
             jb([](const JitterBufferFigures& j) { return static_cast<double>(j.late); }));
    e.family("jitter_buffer_duplicates_total", "counter", "Duplicate packets.",
             jb([](const JitterBufferFigures& j) { return static_cast<double>(j.duplicates); }));
    e.family("jitter_buffer_avg_jitter_ms", "gauge", "Average packet jitter in ms.",
             jb([](const JitterBufferFigures& j) { return j.avg_jitter_ms; }));
    e.family("loss_ratio_percent", "gauge", "Lost share of received packets over the loss window, in percent.",
             per_direction(dirs, [](const DirectionLink& d) { return d.loss_pct; }));
    // The protection families come last and only when some direction is protected.
    protection_families(e, dirs);
    return e.take();
}

// A path without a first-arrival count has no share. The total counts absent paths as zero, and a
// zero total gives no share rather than a division by zero. With first counts of 30 and 70, the
// shares are 30 and 70 percent.
std::optional<double> first_share_pct(const ProtectionFigures& f, const PathLink& path) {
    if (!path.first)
        return std::nullopt;
    std::uint64_t firsts = 0;
    for (const auto& p : f.paths)
        firsts += p.first.value_or(0);
    if (firsts == 0)
        return std::nullopt;
    return 100.0 * static_cast<double>(*path.first) / static_cast<double>(firsts);
}

} // namespace corvane::stats
