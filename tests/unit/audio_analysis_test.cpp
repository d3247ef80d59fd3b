// The analysis the end-to-end tests rely on, proved on synthetic signals whose answers are known.

#include "audio_analysis.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <string>

using namespace corvane::testing::audio;

namespace {

// One sine component: frequency in Hz and peak amplitude.
struct Partial {
    double freq;
    double amplitude;
};

// Produces seconds × rate samples, truncated; 3 s at 48000 Hz gives 144000. Each sample is the sum
// of all partials.
std::vector<float> synth(unsigned rate, double seconds, std::initializer_list<Partial> partials) {
    std::vector<float> x(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < x.size(); ++i) {
        double v = 0.0;
        for (const auto& p : partials)
            v += p.amplitude * std::sin(2.0 * std::numbers::pi * p.freq * static_cast<double>(i) / rate);
        x[i] = static_cast<float>(v);
    }
    return x;
}

// Multiplies the samples from at_s onwards, for length_ms, by gain, stopping at the end of the
// buffer. For example, 1.7 s and 10 ms at 48000 Hz scale samples 81600 to 82079.
void cut(std::vector<float>& x, unsigned rate, double at_s, double length_ms, float gain = 0.0f) {
    const auto a = static_cast<std::size_t>(at_s * rate);
    const auto n = static_cast<std::size_t>(length_ms * rate / 1000.0);
    for (std::size_t i = a; i < a + n && i < x.size(); ++i)
        x[i] *= gain;
}

// A sine of peak amplitude A has an RMS of A/√2, so its level is 20·log10(A) minus about 3.01 dB.
// An amplitude of 0.5 therefore gives about -9.03 dB.
const double kSineRmsDb = 20.0 * std::log10(1.0 / std::sqrt(2.0)); // -3.01 dB

} // namespace

TEST(AudioAnalysis, FrequencyAndLevelOfSines) {
    struct Case {
        unsigned rate;
        double freq;
        double amplitude;
    };
    // The cases cover an off-grid frequency (1013.7 Hz), a tone near the top of a 192 kHz rate,
    // and a quiet tone at amplitude 0.01, expected at about -43.01 dB.
    for (const Case c : {Case{48000, 1000.0, 0.5}, Case{48000, 1013.7, 0.1},
                         Case{48000, 440.0, 0.9}, Case{192000, 57000.0, 0.25},
                         Case{24000, 1000.0, 0.01}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, tone " + std::to_string(c.freq));
        const auto x = synth(c.rate, 3.0, {{c.freq, c.amplitude}});
        // The tolerance is 0.1 % of the tone, so 1000 Hz must be found within ±1 Hz.
        EXPECT_NEAR(dominant_frequency(x, c.rate), c.freq, c.freq * 0.001);
        const double expected = 20.0 * std::log10(c.amplitude) + kSineRmsDb;
        EXPECT_NEAR(tone_level_db(x, c.rate, c.freq), expected, 0.1);
        EXPECT_NEAR(rms_db(x), expected, 0.05);
        // Slightly off the nominal frequency (a resampled link): the level still counts.
        EXPECT_NEAR(tone_level_db(x, c.rate, c.freq * 1.01), expected, 0.1);
        // Nothing at a frequency far away.
        EXPECT_LT(tone_level_db(x, c.rate, c.freq * 1.5), expected - 60.0);
    }
}

TEST(AudioAnalysis, SeparatesTonesOfACompositeSignal) {
    const unsigned rate = 192000;
    // Three tones at 1000, 19000 and 57000 Hz. Each must be measured on its own, and 38000 Hz,
    // where there is no tone, must read below -80 dB.
    const auto x = synth(rate, 2.0, {{1000, 0.3}, {19000, 0.15}, {57000, 0.15}});
    EXPECT_NEAR(dominant_frequency(x, rate), 1000.0, 1.0);
    EXPECT_NEAR(tone_level_db(x, rate, 1000), 20 * std::log10(0.3) + kSineRmsDb, 0.1);
    EXPECT_NEAR(tone_level_db(x, rate, 19000), 20 * std::log10(0.15) + kSineRmsDb, 0.1);
    EXPECT_NEAR(tone_level_db(x, rate, 57000), 20 * std::log10(0.15) + kSineRmsDb, 0.1);
    EXPECT_LT(tone_level_db(x, rate, 38000), -80.0);
}

TEST(AudioAnalysis, FindsGapsOfTenMillisecondsAndMore) {
    const unsigned rate = 48000;
    struct Case {
        double length_ms;
        float gain; // what is left of the signal inside the cut
        bool found;
    };
    // These cases show what counts as a gap. Silence of 10 ms and more is found, and so is a 12 ms
    // dip down to 0.05 (about -26 dB). An 8 ms silence is not found, and neither is a 40 ms dip to
    // half level.
    for (const Case c : {Case{10.0, 0.0f, true}, Case{25.0, 0.0f, true}, Case{12.0, 0.05f, true},
                         Case{8.0, 0.0f, false}, Case{40.0, 0.5f, false}}) {
        SCOPED_TRACE(std::to_string(c.length_ms) + " ms at gain " + std::to_string(c.gain));
        auto x = synth(rate, 3.0, {{1000, 0.5}});
        cut(x, rate, 1.7, c.length_ms, c.gain);
        const auto gaps = find_gaps(x, rate);
        if (!c.found) {
            EXPECT_TRUE(gaps.empty());
            continue;
        }
        ASSERT_EQ(gaps.size(), 1u);
        // The start must be within 2 ms of the cut and the length within 1 ms.
        EXPECT_NEAR(gaps[0].start_s, 1.7, 0.002);
        EXPECT_NEAR(gaps[0].length_ms, c.length_ms, 1.0);
    }
    // Two separate dropouts are two gaps.
    auto x = synth(rate, 3.0, {{1000, 0.5}});
    cut(x, rate, 1.2, 15);
    cut(x, rate, 2.4, 30);
    const auto gaps = find_gaps(x, rate);
    // The gaps come back in time order, so index 1 is the later, 30 ms gap.
    ASSERT_EQ(gaps.size(), 2u);
    EXPECT_NEAR(gaps[1].start_s, 2.4, 0.002);
    EXPECT_NEAR(gaps[1].length_ms, 30.0, 1.0);
}

TEST(AudioAnalysis, FirstSoundAfterSilence) {
    const unsigned rate = 48000;
    auto x = synth(rate, 3.0, {{1000, 0.5}});
    // Silences the first 1234 ms, so the accepted answer lies from 1.213 s to 1.235 s.
    cut(x, rate, 0.0, 1234.0);
    EXPECT_NEAR(first_sound_s(x, rate), 1.234 - 0.010, 0.011);
    // A signal with no sound at all must give a negative result.
    EXPECT_LT(first_sound_s(std::vector<float>(48000, 0.0f), rate), 0.0);
}

TEST(AudioAnalysis, DecodesInterleavedSixteenBitSamples) {
    const std::int16_t frames[] = {16384, -32768, -16384, 32767};
    std::string bytes(sizeof frames, '\0');
    std::memcpy(bytes.data(), frames, sizeof frames);
    // The int16 values are interleaved by frame, so channel 0 gets 16384 and -16384, and channel 1
    // gets -32768 and 32767.
    const Pcm pcm = decode_s16le(bytes, 48000, 2);
    ASSERT_EQ(pcm.channels.size(), 2u);
    // Samples are divided by 32768: 16384 becomes 0.5, -32768 becomes -1.0, and 32767 stays just
    // below 1.0.
    EXPECT_EQ(pcm.channels[0], (std::vector<float>{0.5f, -0.5f}));
    EXPECT_EQ(pcm.channels[1], (std::vector<float>{-1.0f, 32767.0f / 32768.0f}));
    // Two frames at 48000 Hz last 2/48000 s.
    EXPECT_DOUBLE_EQ(pcm.seconds(), 2.0 / 48000.0);
}
