/*
 * Keeps the running flag, start time and uptime of a Stats record in step, and writes the record
 * as compact JSON with format_float giving each float's text. update_uptime changes nothing until
 * mark_started has set a start time. After mark_stopped, uptime stays at 0 until the next start.
 */
#include "stats/stats.hpp"

#include <charconv>
#include <cmath>

namespace corvane::stats {

void Stats::mark_started(std::chrono::steady_clock::time_point now) {
    running = true;
    started_at = now;
}

void Stats::mark_stopped() {
    running = false;
    started_at.reset();
    uptime_secs = 0;
}

void Stats::update_uptime(std::chrono::steady_clock::time_point now) {
    if (!started_at)
        return;
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *started_at).count();
    // A negative span, with `now` earlier than the start, is clamped to 0 rather than wrapping to
    // a huge unsigned value.
    uptime_secs = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
}

std::string format_float(float v) {
    if (!std::isfinite(v))
        return "null";
    char buf[64];
    // With no format given, to_chars picks the shortest text that reads back as the same float.
    // For example, 3.0f gives "3", which then gets ".0", while 1e20f gives "1e+20", which is kept
    // as it is.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    std::string out(buf, end);
    // Whole numbers keep a ".0"; an exponent form already reads as a float.
    if (out.find_first_of(".eEn") == std::string::npos)
        out += ".0";
    return out;
}

std::string to_json(const Stats& s) {
    std::string out;
    out.reserve(192);
    out += "{\"running\":";
    out += s.running ? "true" : "false";
    out += ",\"buffer_fill_pct\":" + format_float(s.buffer_fill_pct);
    out += ",\"latency_ms\":" + format_float(s.latency_ms);
    out += ",\"bitrate_kbps\":" + format_float(s.bitrate_kbps);
    out += ",\"packets_rx\":" + std::to_string(s.packets_rx);
    out += ",\"packets_lost\":" + std::to_string(s.packets_lost);
    out += ",\"level_l\":" + format_float(s.level_l);
    out += ",\"level_r\":" + format_float(s.level_r);
    out += ",\"uptime_secs\":" + std::to_string(s.uptime_secs);
    out += '}';
    return out;
}

} // namespace corvane::stats
