#include "pipeline/delay.hpp"

#include "common/text.hpp"
#include "pipeline/describe.hpp"
#include "pipeline/rx.hpp"

#include <fmt/format.h>

#include <cmath>

namespace corvane::pipeline::delay {
namespace {

using config::Codec;
using config::Profile;

// The ring buffers of pulsesrc/pulsesink and SRT's latency when nothing sets them.
constexpr double kDefaultRingMs = 200.0;
constexpr double kDefaultSrtMs = 125.0;
// Opus: one frame plus the encoder's look-ahead (2.5 ms in restricted-lowdelay, 6.5 ms otherwise).
constexpr double kOpusFrameMs = 20.0, kOpusLookAheadMs = 6.5;
constexpr double kLowOpusFrameMs = 5.0, kLowOpusLookAheadMs = 2.5;
// Samples an encoder needs before its first packet: one frame and its priming delay.
constexpr double kAacSamples = 1024 + 1024;
constexpr double kMp3Samples = 1152 + 576;
constexpr double kFlacSamples = 4608;
// Payload bytes of one RTP packet of raw audio: the payloaders' MTU less the RTP header.
constexpr double kPcmPayloadBytes = 1316 - 12;
constexpr double kMpxPayloadBytes = 1400 - 12;

double ms(std::uint64_t us) { return static_cast<double>(us) / 1000.0; }
double samples_ms(double samples, std::uint32_t rate) { return samples * 1000.0 / rate; }

double opus_ms(bool low) {
    return low ? kLowOpusFrameMs + kLowOpusLookAheadMs : kOpusFrameMs + kOpusLookAheadMs;
}

double codec_ms(const config::AoipConfig& cfg) {
    switch (cfg.profile) {
    case Profile::Mono:
        return opus_ms(cfg.low_latency());
    case Profile::Stereo:
        break;
    case Profile::Mpx:
        return samples_ms(kMpxPayloadBytes / 2, cfg.mpx.sample_rate);
    }
    const auto rate = cfg.stereo.sample_rate;
    switch (cfg.stereo.codec) {
    case Codec::Opus:
        return opus_ms(cfg.low_latency());
    case Codec::Aac:
        return samples_ms(kAacSamples, rate);
    case Codec::Mp3:
        return samples_ms(kMp3Samples, rate);
    case Codec::Flac:
        return samples_ms(kFlacSamples, rate);
    case Codec::Pcm:
        break;
    }
    return samples_ms(kPcmPayloadBytes / 4, rate);
}

// In low latency mode the sender takes each period as soon as it is captured (its network sink
// does not sync), so a sample waits one period, not the whole ring.
double capture_ms(const config::AoipConfig& cfg) {
    if (auto low = describe::low_capture_buffer(cfg))
        return ms(low->period_us);
    if (cfg.profile == Profile::Mpx &&
        describe::classify(common::trim_unicode(cfg.audio_in)) == describe::DeviceKind::Alsa)
        return ms(describe::mpx_block_us(cfg.mpx));
    return kDefaultRingMs;
}

double round1(double v) { return std::round(v * 10.0) / 10.0; }

} // namespace

Parts expected(const config::AoipConfig& cfg) {
    Parts p;
    p.capture_ms = capture_ms(cfg);
    p.codec_ms = codec_ms(cfg);
    if (cfg.profile != Profile::Mpx) {
        auto srt = describe::srt_latency_ms(cfg);
        p.network_ms = srt ? static_cast<double>(*srt) : kDefaultSrtMs;
    }
    p.jitter_ms = rx::jitter_latency_ms(cfg) + describe::repair_window_ms(cfg);
    // The playing sink keeps its ring full but for the period being refilled.
    auto low = describe::low_playback_buffer(cfg);
    p.playback_ms = low ? ms(low->buffer_us - low->period_us) : kDefaultRingMs;
    return p;
}

std::string to_json(const Parts& parts) {
    return fmt::format(R"({{"capture_ms":{:g},"codec_ms":{:g},"network_ms":{:g},"jitter_ms":{:g},)"
                       R"("playback_ms":{:g},"total_ms":{:g}}})",
                       round1(parts.capture_ms), round1(parts.codec_ms), round1(parts.network_ms),
                       round1(parts.jitter_ms), round1(parts.playback_ms),
                       round1(parts.total_ms()));
}

} // namespace corvane::pipeline::delay
