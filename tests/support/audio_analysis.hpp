#pragma once
// Small, exact analysis of recorded audio: dominant frequency, level of one tone, RMS level and
// gaps. Levels are RMS in dB relative to full scale (a full-scale sine reads -3.01 dB).

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace corvane::testing::audio {

// Raw interleaved samples split into one float vector per channel, in [-1, 1).
struct Pcm {
    unsigned rate = 0;
    std::vector<std::vector<float>> channels;

    double seconds() const;
    // Samples of one channel between two times (clamped to the recording).
    std::span<const float> window(std::size_t channel, double from_s, double to_s) const;
};

Pcm decode_s16le(std::string_view bytes, unsigned rate, unsigned channels);

// Frequency of the strongest spectral peak above 20 Hz (Hann window, interpolated between bins).
double dominant_frequency(std::span<const float> x, unsigned rate);

// RMS level of the component at `freq` (energy within ±2 % of it, at least ±4 bins), in dB.
double tone_level_db(std::span<const float> x, unsigned rate, double freq);

// RMS level of the whole signal, in dB.
double rms_db(std::span<const float> x);

// A stretch where every 10 ms window (sliding by one sample) lies far below the signal's usual
// level: its start in seconds from the beginning of `x`, and its length in milliseconds.
struct Gap {
    double start_s;
    double length_ms;
};
// The usual level is the median RMS of the 10 ms windows; "far below" is `below_db` under it.
std::vector<Gap> find_gaps(std::span<const float> x, unsigned rate, double below_db = 20.0,
                           double window_ms = 10.0);

// Time in seconds of the first 10 ms window whose RMS reaches `threshold_db`, or a negative value
// when the signal never does.
double first_sound_s(std::span<const float> x, unsigned rate, double threshold_db = -40.0);

} // namespace corvane::testing::audio
