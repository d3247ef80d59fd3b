// The adaptive loop's arithmetic at its edges: fill estimate, dead band, gain, limits, log line.

#include "pipeline/clock.hpp"

#include <gtest/gtest.h>

namespace {

using namespace corvane::pipeline::clock;

// Losses read as a buffer running dry, so that they raise the latency.
TEST(ClockFill, FromCounters) {
    // The expectations fit 50 minus 200 times the second counter's share of the sum. For example,
    // 25 of 1000 gives 45 and 10 of 100 gives 30. With no counts at all the result is 50.
    EXPECT_EQ(fill_pct(0, 0), 50.0f);
    EXPECT_EQ(fill_pct(1000, 0), 50.0f);
    EXPECT_EQ(fill_pct(975, 25), 45.0f);
    EXPECT_EQ(fill_pct(90, 10), 30.0f);
    EXPECT_EQ(fill_pct(80, 20), 10.0f);
    EXPECT_EQ(fill_pct(75, 25), 0.0f);
    // Here the formula gives -150, which is floored at 0.
    EXPECT_EQ(fill_pct(0, 5), 0.0f); // limited to 0
    // 20 % lost at target 50 raises the latency 2 ms a tick.
    EXPECT_NEAR(correct(50, fill_pct(80, 20), 0.5f)->requested_ms, 2.0, 1e-6);
}

// start_latency_ms takes the jitter buffer of the section that matches the current profile. Each
// section gets a distinct value so a wrong pick shows.
TEST(ClockStart, TheRunningProfilesJitterBuffer) {
    corvane::config::AoipConfig c;
    c.mono.jitter_buffer_ms = 111;
    c.stereo.jitter_buffer_ms = 222;
    c.mpx.jitter_buffer_ms = 33;
    const std::pair<corvane::config::Profile, std::uint32_t> cases[] = {
        {corvane::config::Profile::Mono, 111},
        {corvane::config::Profile::Stereo, 222},
        {corvane::config::Profile::Mpx, 33},
    };
    for (auto [profile, expected] : cases) {
        c.profile = profile;
        EXPECT_EQ(start_latency_ms(c), expected);
    }
}

TEST(ClockCorrection, DeadBandGainAndLimits) {
    struct Case {
        const char* name;
        double latency;
        float fill;
        float target;
        std::optional<double> expected; // new latency, none inside the dead band
    };
    // The cases fit a change of 0.05 ms per percent between target×100 and fill. For example, fill
    // 55.1 at target 50 gives -0.255, and fill 50 at target 60 gives +0.5. The dead band edge lies
    // between 4.9 and 5.1 percent, and the results are clamped to 10 to 2000 ms.
    const Case cases[] = {
        {"no packets yet, target 50", 50, 50.0f, 0.5f, std::nullopt},
        {"54.9 inside the dead band", 50, 54.9f, 0.5f, std::nullopt},
        {"45.1 inside the dead band", 50, 45.1f, 0.5f, std::nullopt},
        {"55.1 corrects by -0.255", 50, 55.1f, 0.5f, 49.745},
        {"10 % lost", 50, 70.0f, 0.5f, 49.0},
        {"20 % lost", 50, 90.0f, 0.5f, 48.0},
        {"20 % lost at the floor", 11, 90.0f, 0.5f, 10.0},
        {"target 60 without losses", 100, 50.0f, 0.6f, 100.5},
        {"target 60 at the ceiling", 1999.8, 50.0f, 0.6f, 2000.0},
        {"starting below the floor", 5, 60.0f, 0.5f, 10.0},
        {"target 200", 50, 100.0f, 2.0f, 55.0},
    };
    // A value is compared only when one was expected; the assertion above already checks that both
    // sides agree on having one.
    for (const auto& c : cases) {
        auto got = correct(c.latency, c.fill, c.target);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
        if (got) {
            EXPECT_NEAR(got->latency_ms, *c.expected, 1e-5) << c.name;
        }
    }
    // The change asked for is reported before the limits.
    EXPECT_NEAR(correct(11, 90.0f, 0.5f)->requested_ms, -2.0, 1e-6);
}

// At target 200 and fill 50, the latency rises 7.5 ms a tick, so 400 ticks reach the 2000 ms
// ceiling with room to spare and must stop exactly there.
TEST(ClockCorrection, TargetAboveHundredClimbsToTheCeiling) {
    double latency = 50;
    for (int tick = 0; tick < 400; ++tick)
        latency = correct(latency, 50.0f, 2.0f).value().latency_ms;
    EXPECT_EQ(latency, 2000.0);
}

TEST(ClockCorrection, LogLine) {
    // Fill 70 at target 50 gives -1.0 ms; the latency is printed as a whole number and the change
    // with its sign and one decimal.
    auto c = correct(50, 70.0f, 0.5f).value();
    EXPECT_EQ(correction_line(70.0f, c.latency_ms, c.requested_ms),
              "Clock recovery: fill=70.0% → latency=49ms (Δ-1.0ms)");
    auto lossy = correct(50, fill_pct(90, 10), 0.5f).value();
    EXPECT_EQ(correction_line(30.0f, lossy.latency_ms, lossy.requested_ms),
              "Clock recovery: fill=30.0% → latency=51ms (Δ+1.0ms)");
    // A latency of 50.5 ms is shown as 51ms.
    auto up = correct(50, 50.0f, 0.6f).value();
    EXPECT_EQ(correction_line(50.0f, up.latency_ms, up.requested_ms),
              "Clock recovery: fill=50.0% → latency=51ms (Δ+0.5ms)");
}

} // namespace
