/*
 * Checks the stats record in three ways: the JSON of a default record, the float formatter, and a
 * start/stop cycle. The formatter must write the shortest text that reads back as the same float,
 * add .0 to whole numbers, and write null for infinities and NaN. Through the start/stop cycle,
 * uptime follows a start time and the packet counters outlive a stop.
 */
#include "stats/stats.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace corvane::stats;
using namespace std::chrono_literals;

TEST(Stats, InitialRecordText) {
    EXPECT_EQ(to_json(Stats{}),
              R"({"running":false,"buffer_fill_pct":0.0,"latency_ms":0.0,"bitrate_kbps":0.0,)"
              R"("packets_rx":0,"packets_lost":0,"level_l":0.0,"level_r":0.0,"uptime_secs":0})");
}

TEST(Stats, FloatsAreShortestRoundTripWithWholeNumbersMarked) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float value;
        const char* text;
    } cases[] = {
        {0.0f, "0.0"},       {3072.0f, "3072.0"}, {-20.5f, "-20.5"},
        {0.1f, "0.1"},       {54.9f, "54.9"},     {-inf, "null"},
        {inf, "null"},       {std::numeric_limits<float>::quiet_NaN(), "null"},
        {1e20f, "1e+20"},    {-0.0f, "-0.0"},
    };
    // -0.0 keeps its sign, and 1e20 comes out in exponent form with no .0 added, so the .0 mark
    // applies only to plain decimal output.
    for (const auto& c : cases)
        EXPECT_EQ(format_float(c.value), c.text) << c.value;
}

TEST(Stats, StopKeepsCountersAndClearsTheRun) {
    Stats s;
    auto t0 = std::chrono::steady_clock::now();
    s.mark_started(t0);
    s.packets_rx = 10;
    s.packets_lost = 2;
    s.level_l = -std::numeric_limits<float>::infinity();
    s.update_uptime(t0 + 1900ms);
    EXPECT_EQ(s.uptime_secs, 1u); // whole seconds, rounded down
    s.mark_stopped();
    EXPECT_FALSE(s.running);
    EXPECT_FALSE(s.started_at);
    EXPECT_EQ(s.uptime_secs, 0u);
    EXPECT_EQ(s.packets_rx, 10u);
    EXPECT_EQ(s.packets_lost, 2u);
    s.update_uptime(t0 + 5s); // no start time: unchanged
    EXPECT_EQ(s.uptime_secs, 0u);
    // level_l was set to minus infinity and survives mark_stopped, so the record still holds it
    // and the JSON writes it as null.
    EXPECT_NE(to_json(s).find(R"("level_l":null)"), std::string::npos);
}
