/*
 * Measures decoded test audio. decode_s16le turns interleaved signed 16-bit samples into one float
 * vector per channel, scaled to roughly [-1, 1), and Pcm::window cuts a channel by time into a
 * span that the analysis functions read. Frequency and tone level come from a Hann-windowed
 * radix-2 FFT over the largest power-of-two prefix of the span. Loudness, gaps and onset come from
 * mean squares, taken over the whole span or over sliding windows. Every level is in dB relative
 * to full scale 1.0, floored at -240 dB so that silence still gives a finite number.
 */
#include "audio_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <numbers>

namespace corvane::testing::audio {

namespace {

constexpr double kFloor = 1e-12; // -240 dB: the level of digital silence

// 20·log10 of an amplitude. An RMS of 0.5 gives about -6.02 dB, and zero is clamped to kFloor,
// giving -240 dB.
double to_db(double rms) { return 20.0 * std::log10(std::max(rms, kFloor)); }

// In-place iterative radix-2 FFT; the size must be a power of two.
void fft(std::vector<std::complex<double>>& a) {
    const std::size_t n = a.size();
    // Bit-reversal permutation: j holds the bit-reversed i and is advanced by adding one from the
    // top bit down. For n = 8, i = 1 pairs with j = 4. Swapping only when i < j swaps each pair
    // once.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    // Butterfly stages of length 2, 4, …, n, with twiddle e^(-2πi/len). The result is the unscaled
    // forward transform.
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double ang = -2.0 * std::numbers::pi / static_cast<double>(len);
        const std::complex<double> wl(std::cos(ang), std::sin(ang));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> w(1.0);
            for (std::size_t k = 0; k < len / 2; ++k) {
                const auto u = a[i + k];
                const auto v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= wl;
            }
        }
    }
}

// Power spectrum (|X|^2, bins 0..n/2) of the Hann-windowed signal, cut to the largest power of
// two that fits, and the window's energy (sum of w^2).
struct Spectrum {
    std::vector<double> power;
    std::size_t n = 0;
    double window_energy = 0.0;
};

Spectrum spectrum(std::span<const float> x) {
    Spectrum s;
    // Below 64 samples the result is empty, with n = 0, which callers test. Otherwise n is the
    // largest power of two that fits, capped at 2^20. For example, 48000 samples give n = 32768,
    // and the remaining samples are ignored.
    if (x.size() < 64)
        return s;
    std::size_t n = 1;
    while (n * 2 <= x.size() && n < (std::size_t{1} << 20))
        n *= 2;
    std::vector<std::complex<double>> a(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Periodic Hann window over n points. Its energy comes to about 3n/8.
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                              static_cast<double>(n));
        a[i] = w * static_cast<double>(x[i]);
        s.window_energy += w * w;
    }
    fft(a);
    s.power.resize(n / 2 + 1);
    for (std::size_t k = 0; k <= n / 2; ++k)
        s.power[k] = std::norm(a[k]);
    s.n = n;
    return s;
}

// Sliding sums of squares over windows of `w` samples: entry i covers x[i, i + w).
std::vector<double> window_mean_squares(std::span<const float> x, std::size_t w) {
    std::vector<double> out;
    // The result is empty when w is zero or longer than x. Otherwise it has x.size() - w + 1
    // entries, each the mean square of its window.
    if (w == 0 || x.size() < w)
        return out;
    out.reserve(x.size() - w + 1);
    double sum = 0.0;
    for (std::size_t i = 0; i < w; ++i)
        sum += static_cast<double>(x[i]) * x[i];
    out.push_back(sum / static_cast<double>(w));
    for (std::size_t i = w; i < x.size(); ++i) {
        sum += static_cast<double>(x[i]) * x[i] - static_cast<double>(x[i - w]) * x[i - w];
        // The running sum can drift slightly below zero from rounding, hence the clamp.
        out.push_back(std::max(sum, 0.0) / static_cast<double>(w));
    }
    return out;
}

} // namespace

double Pcm::seconds() const {
    // The duration comes from the first channel's length.
    return channels.empty() || rate == 0
               ? 0.0
               : static_cast<double>(channels.front().size()) / static_cast<double>(rate);
}

std::span<const float> Pcm::window(std::size_t channel, double from_s, double to_s) const {
    const auto& c = channels.at(channel);
    auto index = [&](double t) {
        // Times become sample indices, clamped to the channel length and truncated. A reversed
        // range gives an empty span: at rate 48000, the range 0.5 to 0.25 s gives a = b = 24000. A
        // bad channel index throws from at().
        const double i = std::clamp(t * rate, 0.0, static_cast<double>(c.size()));
        return static_cast<std::size_t>(i);
    };
    const std::size_t a = index(from_s), b = std::max(a, index(to_s));
    return std::span<const float>(c).subspan(a, b - a);
}

Pcm decode_s16le(std::string_view bytes, unsigned rate, unsigned channels) {
    Pcm pcm;
    pcm.rate = rate;
    pcm.channels.resize(channels);
    // Trailing bytes that do not fill a whole frame are ignored. Dividing by 32768 maps -32768 to
    // -1.0 and 32767 to just under 1.
    const std::size_t frames = bytes.size() / (2 * channels);
    for (auto& c : pcm.channels)
        c.reserve(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        for (unsigned c = 0; c < channels; ++c) {
            std::int16_t v;
            std::memcpy(&v, bytes.data() + 2 * (f * channels + c), 2);
            pcm.channels[c].push_back(static_cast<float>(v) / 32768.0f);
        }
    }
    return pcm;
}

double dominant_frequency(std::span<const float> x, unsigned rate) {
    const Spectrum s = spectrum(x);
    if (s.n == 0)
        return 0.0;
    const double bin_hz = static_cast<double>(rate) / static_cast<double>(s.n);
    // Bins at or below 20 Hz are skipped, and the +1 ensures peak - 1 exists. At 48 kHz with n =
    // 32768 a bin is 1.465 Hz, so first = 14 + 1 = 15. The loop stops before the last bin so that
    // peak + 1 exists too.
    const auto first = static_cast<std::size_t>(std::ceil(20.0 / bin_hz)) + 1;
    std::size_t peak = first;
    for (std::size_t k = first; k + 1 < s.power.size(); ++k)
        if (s.power[k] > s.power[peak])
            peak = k;
    // Parabola through the log magnitudes of the peak and its neighbours.
    const double a = std::log(s.power[peak - 1] + kFloor), b = std::log(s.power[peak] + kFloor),
                 c = std::log(s.power[peak + 1] + kFloor);
    const double den = a - 2.0 * b + c;
    // The vertex of the parabola, in bins from the peak. A flat top gives den = 0 and no shift.
    const double offset = den == 0.0 ? 0.0 : 0.5 * (a - c) / den;
    return (static_cast<double>(peak) + offset) * bin_hz;
}

double tone_level_db(std::span<const float> x, unsigned rate, double freq) {
    const Spectrum s = spectrum(x);
    if (s.n == 0)
        return to_db(0.0);
    const double bin_hz = static_cast<double>(rate) / static_cast<double>(s.n);
    // The band is ±2% of freq or ±4 bins, whichever is wider, to collect the Hann leakage. A 1 kHz
    // tone at 48 kHz with n = 32768 sums bins 669 to 697. lo ≥ 1 keeps DC out of the sum, and hi ≤
    // size - 2 keeps the Nyquist bin out.
    const double half_band = std::max(0.02 * freq, 4.0 * bin_hz);
    const auto lo = static_cast<std::size_t>(std::max(1.0, std::floor((freq - half_band) / bin_hz)));
    const auto hi = std::min(s.power.size() - 2,
                             static_cast<std::size_t>(std::ceil((freq + half_band) / bin_hz)));
    double sum = 0.0;
    for (std::size_t k = lo; k <= hi; ++k)
        sum += s.power[k];
    // Parseval: a sine of RMS r leaves r^2 * window_energy * n / 2 in the positive bins.
    const double ms = 2.0 * sum / (static_cast<double>(s.n) * s.window_energy);
    return to_db(std::sqrt(ms));
}

double rms_db(std::span<const float> x) {
    if (x.empty())
        return to_db(0.0);
    double sum = 0.0;
    for (float v : x)
        sum += static_cast<double>(v) * v;
    return to_db(std::sqrt(sum / static_cast<double>(x.size())));
}

std::vector<Gap> find_gaps(std::span<const float> x, unsigned rate, double below_db,
                           double window_ms) {
    // The window length in samples: 10 ms at 48 kHz gives 480.
    const auto w = static_cast<std::size_t>(std::llround(window_ms * rate / 1000.0));
    const std::vector<double> ms = window_mean_squares(x, w);
    std::vector<Gap> gaps;
    if (ms.empty())
        return gaps;
    // The median of windows one window apart stands for the signal's usual level.
    std::vector<double> sample;
    // Sampling every w entries makes the windows disjoint. Multiplying the median mean square by
    // 10^(-below_db/10) sets the threshold, so below_db = 40 gives 1e-4 of the median.
    for (std::size_t i = 0; i < ms.size(); i += w)
        sample.push_back(ms[i]);
    std::nth_element(sample.begin(), sample.begin() + sample.size() / 2, sample.end());
    const double threshold = sample[sample.size() / 2] * std::pow(10.0, -below_db / 10.0);
    for (std::size_t i = 0; i < ms.size();) {
        if (ms[i] >= threshold) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j + 1 < ms.size() && ms[j + 1] < threshold)
            ++j;
        // The start is the first quiet window in seconds. The length runs from that window's start
        // to the end of the last quiet one, j - i + w samples. For example, w = 480 at 48 kHz with
        // i = 1000 and j = 1479 gives 959 samples, about 19.98 ms.
        gaps.push_back({static_cast<double>(i) / rate,
                        static_cast<double>(j - i + w) * 1000.0 / static_cast<double>(rate)});
        i = j + 1;
    }
    return gaps;
}

double first_sound_s(std::span<const float> x, unsigned rate, double threshold_db) {
    // Uses 10 ms windows. threshold_db becomes a mean square, so -60 dB gives 1e-6. The result is
    // the start of the first loud window in seconds, or -1 if none is loud.
    const auto w = static_cast<std::size_t>(rate / 100);
    const std::vector<double> ms = window_mean_squares(x, w);
    const double threshold = std::pow(10.0, threshold_db / 10.0);
    for (std::size_t i = 0; i < ms.size(); ++i)
        if (ms[i] >= threshold)
            return static_cast<double>(i) / rate;
    return -1.0;
}

} // namespace corvane::testing::audio
