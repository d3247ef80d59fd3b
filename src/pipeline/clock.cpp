#include "pipeline/clock.hpp"

#include "pipeline/gst.hpp"
#include "pipeline/log.hpp"
#include "pipeline/running.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace corvane::pipeline::clock {
namespace {

constexpr auto kTick = std::chrono::milliseconds(200);
constexpr float kNeutralFill = 50.0f;
constexpr float kLossWeight = 200.0f;
constexpr float kDeadBand = 0.05f;
constexpr double kGain = 5.0;
constexpr double kMinLatency = 10.0;
constexpr double kMaxLatency = 2000.0;
constexpr float kNominalBitrate = 3072.0f;

// The first element made by a factory whose name contains "rtpjitterbuffer".
gst::ElementPtr find_jitter_buffer(GstElement* pipeline) {
    gst::IteratorPtr it(gst_bin_iterate_recurse(GST_BIN(pipeline)));
    GValue item = G_VALUE_INIT;
    gst::ElementPtr found;
    bool done = false;
    while (!done) {
        switch (gst_iterator_next(it.get(), &item)) {
        case GST_ITERATOR_OK: {
            auto* element = GST_ELEMENT(g_value_get_object(&item));
            GstElementFactory* factory = gst_element_get_factory(element);
            if (factory && std::strstr(gst_plugin_feature_get_name(factory), "rtpjitterbuffer")) {
                found = gst::add_ref(element);
                done = true;
            }
            g_value_reset(&item);
            break;
        }
        case GST_ITERATOR_RESYNC:
            gst_iterator_resync(it.get());
            break;
        case GST_ITERATOR_ERROR:
        case GST_ITERATOR_DONE:
            done = true;
            break;
        }
    }
    g_value_unset(&item);
    return found;
}

struct Counters {
    std::uint64_t pushed = 0;
    std::uint64_t lost = 0;
};

Counters read_counters(GstElement* jitter_buffer) {
    GstStructure* raw = nullptr;
    g_object_get(jitter_buffer, "stats", &raw, nullptr);
    gst::StructurePtr s(raw);
    return {running::u64_field(s.get(), "num-pushed"), running::u64_field(s.get(), "num-lost")};
}

bool pipeline_stopped(GstElement* pipeline) {
    GstState state = GST_STATE_NULL;
    gst_element_get_state(pipeline, &state, nullptr, 0);
    return state == GST_STATE_NULL;
}

} // namespace

float fill_pct(std::uint64_t pushed, std::uint64_t lost) {
    std::uint64_t total = pushed + lost;
    if (total == 0)
        return kNeutralFill;
    float fill = static_cast<float>(lost) / static_cast<float>(total) * kLossWeight + kNeutralFill;
    return std::clamp(fill, 0.0f, 100.0f);
}

std::optional<Correction> correct(double latency_ms, float fill, float target) {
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

void run_adaptive(GstElement* pipeline_ref, stats::SharedStatsPtr stats,
                  std::uint32_t start_latency_ms, std::uint8_t target_fill_pct) {
    gst::PipelinePtr pipeline(pipeline_ref);
    auto jitter_buffer = find_jitter_buffer(pipeline.get());
    double latency = start_latency_ms;
    float target = static_cast<float>(target_fill_pct) / 100.0f;
    auto log = logger(kClockTarget);

    for (;;) {
        std::this_thread::sleep_for(kTick);
        if (pipeline_stopped(pipeline.get()))
            return;
        if (!stats->copy().running)
            return;

        float fill = kNeutralFill;
        if (jitter_buffer) {
            auto first = read_counters(jitter_buffer.get());
            fill = fill_pct(first.pushed, first.lost);
            auto second = read_counters(jitter_buffer.get());
            stats->write([&](stats::Stats& s) {
                s.buffer_fill_pct = fill;
                s.packets_rx = second.pushed;
                s.packets_lost = second.lost;
                s.bitrate_kbps = second.pushed != 0 ? kNominalBitrate : 0.0f;
                s.update_uptime();
            });
        } else {
            if (stats->copy().packets_rx == 0)
                continue;
            stats->write([&](stats::Stats& s) {
                s.buffer_fill_pct = kNeutralFill;
                s.update_uptime();
            });
        }

        auto correction = correct(latency, fill, target);
        if (!correction)
            continue;
        latency = correction->latency_ms;
        if (!jitter_buffer)
            continue;
        g_object_set(jitter_buffer.get(), "latency", static_cast<guint>(latency), nullptr);
        if (log->should_log(spdlog::level::debug))
            log->debug("{}", correction_line(fill, latency, correction->requested_ms));
    }
}

} // namespace corvane::pipeline::clock
