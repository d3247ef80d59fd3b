/*
 * Keeps a receive pipeline's jitter buffer latency matched to its losses. Each `Adaptive::tick`
 * reads the buffer's running pushed and lost totals, subtracts the oldest entry of a window of up
 * to 26 samples, and turns that loss share into a fill estimate with `fill_pct`. `correct` then
 * moves the latency against the fill's distance from the target, within 10 to 2000 ms. The tick
 * writes the estimate and counters into the shared statistics record.
 */
#include "pipeline/clock.hpp"

#include "pipeline/gst.hpp"
#include "pipeline/log.hpp"
#include "pipeline/running.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace corvane::pipeline::clock {
namespace {

// Five seconds of 200 ms ticks, plus the sample the window starts from.
constexpr std::size_t kWindowTicks = 26;
constexpr float kNeutralFill = 50.0f;
constexpr float kLossWeight = 200.0f;
constexpr float kDeadBand = 0.05f;
constexpr double kGain = 5.0;
constexpr double kMinLatency = 10.0;
constexpr double kMaxLatency = 2000.0;
constexpr float kNominalBitrate = 3072.0f;

// The "stats" property hands back a structure the caller owns, so the smart pointer frees it.
void read_counters(GstElement* jitter_buffer, std::uint64_t& pushed, std::uint64_t& lost) {
    GstStructure* raw = nullptr;
    g_object_get(jitter_buffer, "stats", &raw, nullptr);
    gst::StructurePtr s(raw);
    pushed = running::u64_field(s.get(), "num-pushed");
    lost = running::u64_field(s.get(), "num-lost");
}

} // namespace

float fill_pct(std::uint64_t pushed, std::uint64_t lost) {
    std::uint64_t total = pushed + lost;
    if (total == 0)
        return kNeutralFill;
    // Each lost share of 1% takes 2 points off 50, e.g. 95 pushed and 5 lost give 40; 25 of 100
    // lost give 0.
    float fill = kNeutralFill - static_cast<float>(lost) / static_cast<float>(total) * kLossWeight;
    return std::clamp(fill, 0.0f, 100.0f);
}

std::optional<Correction> correct(double latency_ms, float fill, float target) {
    // Losses push fill below target, so the error is negative and latency rises: fill 40 against
    // target 0.5 gives an error of -0.1 and a request of +0.5 ms.
    float error = fill / 100.0f - target;
    if (std::fabs(error) <= kDeadBand)
        return std::nullopt;
    double requested = -kGain * static_cast<double>(error);
    double latency = std::clamp(latency_ms + requested, kMinLatency, kMaxLatency);
    return Correction{latency, requested};
}

std::string correction_line(float fill, double latency_ms, double requested_ms) {
    return fmt::format("Clock recovery: fill={:.1f}% → latency={}ms (Δ{:+.1f}ms)", fill,
                       std::llround(latency_ms), requested_ms);
}

std::uint32_t start_latency_ms(const config::AoipConfig& cfg) {
    switch (cfg.profile) {
    case config::Profile::Mono:
        return cfg.mono.jitter_buffer_ms;
    case config::Profile::Stereo:
        return cfg.stereo.jitter_buffer_ms;
    case config::Profile::Mpx:
        // Mpx falls through so that the function always returns a value after the switch.
        break;
    }
    return cfg.mpx.jitter_buffer_ms;
}

Adaptive::Adaptive(GstElement* pipeline, std::uint32_t start_latency_ms,
                   std::uint8_t target_fill_pct)
    : jitter_buffer_(running::find_element(pipeline, "rtpjitterbuffer")), latency_(start_latency_ms),
      target_(static_cast<float>(target_fill_pct) / 100.0f), window_{Counters{}} {}

void Adaptive::tick(stats::SharedStats& stats) {
    if (!jitter_buffer_) {
        // Without a jitter buffer, a neutral fill is reported only once packets have been counted.
        if (stats.copy().packets_rx == 0)
            return;
        stats.write([&](stats::Stats& s) {
            s.buffer_fill_pct = kNeutralFill;
            s.update_uptime();
        });
        return;
    }
    Counters now;
    read_counters(jitter_buffer_.get(), now.pushed, now.lost);
    const Counters& oldest = window_.front();
    // Counters only grow; a smaller value would mean another element, so it reads as no traffic.
    std::uint64_t pushed = now.pushed >= oldest.pushed ? now.pushed - oldest.pushed : 0;
    std::uint64_t lost = now.lost >= oldest.lost ? now.lost - oldest.lost : 0;
    window_.push_back(now);
    // Keeping 26 entries puts the oldest one 25 ticks, five seconds, back.
    if (window_.size() > kWindowTicks)
        window_.pop_front();

    float fill = fill_pct(pushed, lost);
    stats.write([&](stats::Stats& s) {
        s.buffer_fill_pct = fill;
        s.packets_rx = now.pushed;
        s.packets_lost = now.lost;
        // The bitrate is the fixed nominal figure whenever any packet has passed, not a
        // measurement.
        s.bitrate_kbps = now.pushed != 0 ? kNominalBitrate : 0.0f;
        s.update_uptime();
    });

    // Without packets in the window there is nothing to judge the buffer by.
    if (pushed + lost == 0)
        return;
    auto correction = correct(latency_, fill, target_);
    if (!correction)
        return;
    latency_ = correction->latency_ms;
    // The cast truncates, so a latency of 49.5 is set as 49.
    g_object_set(jitter_buffer_.get(), "latency", static_cast<guint>(latency_), nullptr);
    auto log = logger(kClockTarget);
    if (log->should_log(spdlog::level::debug))
        log->debug("{}", correction_line(fill, latency_, correction->requested_ms));
}

} // namespace corvane::pipeline::clock
