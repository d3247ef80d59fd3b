/*
 * Checks the two renderings of a link record, the JSON text and the Prometheus exposition text,
 * against fixed expectations. The expectations are built from two helper records: a running SRT
 * sender and a retrying UDP receiver with a jitter buffer. Every rendering call gets the same kAt
 * reading moment, so the retry countdown and the expected strings do not depend on when the test
 * runs. JSON tests compare whole strings or search for fragments, while metric tests search for
 * exact sample lines and HELP/TYPE headers. One test also feeds the output to Python's
 * prometheus_client when that is installed.
 */
#include "stats/link.hpp"

#include "prometheus.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

using namespace corvane::stats;
using namespace std::chrono_literals;

namespace {

// A moment to read at, and a record whose every figure is set.
const ReadClock kAt{std::chrono::steady_clock::time_point(100s),
                    std::chrono::system_clock::time_point(1700000000s)};

// Fills every figure a running SRT sender can have, so each of its JSON keys and metric families
// gets a value.
DirectionLink sender() {
    DirectionLink d;
    d.state = LinkState::Running;
    d.since = std::chrono::system_clock::time_point(1699999990s);
    d.srt_connected = true;
    // Peak and RMS levels per channel plus a clipped count; the empty RMS of the second channel
    // comes out as null in JSON and as -Inf in the metrics.
    d.audio = {{-6.02, -6.5}, {-9.03, std::nullopt}, 3};
    // Positional, in the order the JSON shows them: rtt_ms, latency_ms, rate_mbps, bandwidth_mbps,
    // packets, lost, retransmitted, dropped, bytes.
    d.srt = SrtFigures{0.122, 125, 0.1496, 11.916, 148, 1, 2, 0, 56116};
    // Rendered to three decimals, so 133.3333 appears as 133.333 in both the JSON and the metrics.
    d.bitrate_kbps = 133.3333;
    d.alarms = {Alarm::Silence};
    return d;
}

// A receiver waiting to retry, with UDP transport and a jitter buffer but no SRT or bitrate
// figures, so those keys render as null and their metric samples are left out.
DirectionLink retrying_receiver() {
    DirectionLink d;
    d.state = LinkState::Retrying;
    d.since = std::chrono::system_clock::time_point(1699999999s);
    // Holds quotes, so the JSON test checks that they are escaped.
    d.last_error = "No se pudo \"abrir\" el puerto";
    d.attempt = 3;
    // Set relative to kAt.steady, so a reading at kAt shows 2.5 seconds left.
    d.next_attempt = kAt.steady + 2500ms;
    d.udp = UdpFigures{10, 5000};
    // In JSON order: latency_ms, pushed, lost, late, duplicates, avg_jitter_ms; 0.9668 is expected
    // back as 0.967.
    d.jitter_buffer = JitterBufferFigures{200, 190, 10, 1, 0, 0.9668};
    d.loss_pct = 5;
    d.alarms = {Alarm::Loss, Alarm::Retrying};
    return d;
}

} // namespace

TEST(LinkJson, EveryFigureInPlace) {
    // An empty Link still writes the uptime and renders both directions as null.
    EXPECT_EQ(to_json(Link{}, 5s, kAt), R"({"uptime_secs":5,"tx":null,"rx":null})");

    Link link{sender(), retrying_receiver()};
    // A whole-string match pins key order as well as values. tx has attempt 0 and retry_in_secs
    // null because it is not retrying, and its rate_mbps of 0.1496 comes out as 0.15.
    EXPECT_EQ(
        to_json(link, 42s, kAt),
        R"({"uptime_secs":42,"tx":{"state":"running","since":"2023-11-14T22:13:10Z",)"
        R"("since_unix":1699999990,"attempt":0,"retry_in_secs":null,"last_error":null,)"
        R"("srt_connected":true,"bitrate_kbps":133.333,"alarms":["silence"],)"
        R"("audio":{"peak_dbfs":[-6.02,-6.5],"rms_dbfs":[-9.03,null],"clipped":3},)"
        R"("transport":{"kind":"srt","rtt_ms":0.122,"latency_ms":125,"rate_mbps":0.15,)"
        R"("bandwidth_mbps":11.916,"packets":148,"lost":1,"retransmitted":2,"dropped":0,)"
        R"("bytes":56116}},)"
        R"("rx":{"state":"retrying","since":"2023-11-14T22:13:19Z","since_unix":1699999999,)"
        R"("attempt":3,"retry_in_secs":2.5,"last_error":"No se pudo \"abrir\" el puerto",)"
        R"("srt_connected":null,"bitrate_kbps":null,"alarms":["loss","retrying"],)"
        R"("audio":{"peak_dbfs":[],"rms_dbfs":[],"clipped":0},)"
        R"("transport":{"kind":"udp","datagrams":10,"bytes":5000},)"
        R"("jitter_buffer":{"latency_ms":200,"pushed":190,"lost":10,"late":1,"duplicates":0,)"
        R"("avg_jitter_ms":0.967},"loss_pct":5}})");
}

// A protected link: the sender counts packets per path, the receiver also which path came first,
// the later copies it dropped and the packets the correction rebuilt.
TEST(LinkJson, ProtectionFiguresOnlyWhereTheyAre) {
    // Empty directions still render, so the protection block follows transport:null on tx and
    // loss_pct:null on rx.
    Link link{DirectionLink{}, DirectionLink{}};
    // Sender paths carry no first-copy count, so their shares are null, as are duplicates and
    // repairs.
    link.tx->protection =
        ProtectionFigures{{{"path0", 100, std::nullopt, 0}, {"path1", 99, std::nullopt, 2}},
                          std::nullopt,
                          std::nullopt};
    // Worked share: the path firsts 30 and 90 add up to 120, so path0 gets 30/120 = 25 % and path1
    // gets 90/120 = 75 %. The 90 + 95 packets minus the 120 firsts match the 65 duplicates.
    link.rx->protection = ProtectionFigures{{{"path0", 90, 30, 1}, {"path1", 95, 90, 0}}, 65, 4};
    auto text = to_json(link, 1s, kAt);
    EXPECT_NE(
        text.find(R"("loss_pct":null,"protection":{"paths":[{"name":"path0","packets":90,)"
                  R"("first_share_pct":25,"restarts":1},{"name":"path1","packets":95,)"
                  R"("first_share_pct":75,"restarts":0}],"duplicates":65,"fec_repaired":4}})"),
        std::string::npos)
        << text;
    EXPECT_NE(
        text.find(
            R"("transport":null,"protection":{"paths":[{"name":"path0","packets":100,)"
            R"("first_share_pct":null,"restarts":0},{"name":"path1","packets":99,)"
            R"("first_share_pct":null,"restarts":2}],"duplicates":null,"fec_repaired":null}})"),
        std::string::npos)
        << text;
    auto metrics = to_metrics(link, 1s, "v", kAt);
    for (const char* sample :
         {"corvane_path_packets_total{direction=\"tx\",path=\"path1\"} 99\n",
          "corvane_path_first_share_percent{direction=\"rx\",path=\"path1\"} 75\n",
          "corvane_path_restarts_total{direction=\"tx\",path=\"path1\"} 2\n",
          "corvane_path_duplicates_total{direction=\"rx\"} 65\n",
          "corvane_fec_repaired_total{direction=\"rx\"} 4\n"})
        EXPECT_NE(metrics.find(sample), std::string::npos) << sample << metrics;
    // A direction whose paths have no first counts emits no share sample at all.
    EXPECT_EQ(metrics.find("corvane_path_first_share_percent{direction=\"tx\""), std::string::npos);

    // One receiver path without any first copy yet has no share; without protection figures
    // nothing of this appears.
    link.rx->protection = ProtectionFigures{{{"path0", 0, 0, 0}}, 0, std::nullopt};
    // With a single path and zero firsts the total of firsts is 0, and the expected share is null.
    EXPECT_NE(to_json(link, 1s, kAt).find(R"("first_share_pct":null)"), std::string::npos);
    link.tx->protection.reset();
    link.rx->protection.reset();
    // Resetting both optionals removes the key from the JSON and every path_ family from the
    // metrics.
    EXPECT_EQ(to_json(link, 1s, kAt).find("protection"), std::string::npos);
    EXPECT_EQ(to_metrics(link, 1s, "v", kAt).find("path_"), std::string::npos);
}

TEST(LinkJson, RetryCountdownAtTheMomentOfReading) {
    auto d = retrying_receiver();
    // The countdown is next_attempt minus the given moment, in seconds, floored at zero. A wait of
    // 2500 ms read 2000 ms later leaves 0.5, and any reading at or past the attempt gives 0.0
    // rather than a negative value.
    struct Case {
        std::chrono::milliseconds after;
        std::optional<double> left;
    } cases[] = {{0ms, 2.5}, {2000ms, 0.5}, {2500ms, 0.0}, {9000ms, 0.0}};
    for (const auto& c : cases)
        EXPECT_EQ(retry_in_secs(d, kAt.steady + c.after), c.left) << c.after.count();
    d.state = LinkState::Running; // a planned attempt counts only while retrying
    EXPECT_EQ(retry_in_secs(d, kAt.steady), std::nullopt);
}

// Checks HELP and TYPE headers, label layout and values; states and alarms get one sample per
// possible label, with 1 for the current one and 0 for the others.
TEST(LinkMetrics, FamiliesLabelsAndValues) {
    Link link{sender(), retrying_receiver()};
    auto text = to_metrics(link, 42s, "0.1.3", kAt);
    // Because every state and alarm label is listed, tx also has state="stopped" 0 and rx has
    // alarm="silence" 0. The empty RMS of channel 1 is written -Inf, and totals such as
    // retransmitted are typed counter.
    const char* lines[] = {
        "# HELP corvane_build_info ",
        "# TYPE corvane_build_info gauge\ncorvane_build_info{version=\"0.1.3\"} 1\n",
        "# TYPE corvane_process_uptime_seconds gauge\ncorvane_process_uptime_seconds 42\n",
        "corvane_link_state{direction=\"tx\",state=\"running\"} 1\n",
        "corvane_link_state{direction=\"tx\",state=\"stopped\"} 0\n",
        "corvane_link_state{direction=\"rx\",state=\"retrying\"} 1\n",
        "corvane_link_retry_in_seconds{direction=\"rx\"} 2.5\n",
        "corvane_link_attempt{direction=\"rx\"} 3\n",
        "corvane_alarm{direction=\"tx\",alarm=\"silence\"} 1\n",
        "corvane_alarm{direction=\"rx\",alarm=\"silence\"} 0\n",
        "corvane_alarm{direction=\"rx\",alarm=\"loss\"} 1\n",
        "corvane_audio_rms_dbfs{direction=\"tx\",channel=\"1\"} -Inf\n",
        "corvane_audio_peak_dbfs{direction=\"tx\",channel=\"0\"} -6.02\n",
        "# TYPE corvane_srt_retransmitted_total counter\n",
        "corvane_srt_retransmitted_total{direction=\"tx\"} 2\n",
        "corvane_srt_connected{direction=\"tx\"} 1\n",
        "corvane_udp_datagrams_total{direction=\"rx\"} 10\n",
        "corvane_jitter_buffer_latency_ms{direction=\"rx\"} 200\n",
        "corvane_bitrate_kbps{direction=\"tx\"} 133.333\n",
    };
    for (const char* l : lines)
        EXPECT_NE(text.find(l), std::string::npos) << l;
    // Figures a direction does not have give no sample at all.
    const char* absent[] = {"corvane_bitrate_kbps{direction=\"rx\"}",
                            "corvane_srt_rtt_ms{direction=\"rx\"}",
                            "corvane_link_retry_in_seconds{direction=\"tx\"}",
                            "corvane_jitter_buffer_pushed_total{direction=\"tx\"}"};
    // Any of these samples would mean an empty optional had been written out as a number.
    for (const char* a : absent)
        EXPECT_EQ(text.find(a), std::string::npos) << a;
    // The exposition must end with a newline after its last sample.
    EXPECT_EQ(text.back(), '\n');
}

// Even with both directions empty, each family must still carry both a HELP line and a TYPE line.
TEST(LinkMetrics, EveryFamilyHasHelpAndTypeEvenWithoutDirections) {
    // A quote in the version has to be escaped with a backslash inside the label value.
    auto text = to_metrics(Link{}, 0s, "a\"b", kAt);
    EXPECT_NE(text.find("corvane_build_info{version=\"a\\\"b\"} 1\n"), std::string::npos);
    // Each search starts one past the previous hit, so every header line is counted once.
    std::size_t helps = 0, types = 0, pos = 0;
    while ((pos = text.find("# HELP corvane_", pos)) != std::string::npos)
        ++helps, ++pos;
    pos = 0;
    while ((pos = text.find("# TYPE corvane_", pos)) != std::string::npos)
        ++types, ++pos;
    // Equal counts mean no family lost its HELP or TYPE line; the number of families itself is not
    // fixed here.
    EXPECT_EQ(helps, types);
    // Without a direction only the two process-wide samples are left.
    EXPECT_EQ(text.find("direction="), std::string::npos);
}

// A Prometheus parser reads every sample of a full record, with the values the JSON carries.
TEST(LinkMetrics, ReadByAPrometheusParser) {
    // Skips unless /usr/bin/python3 exists and can import prometheus_client; the import check runs
    // through the shell with its error output discarded.
    if (!std::filesystem::exists("/usr/bin/python3") ||
        std::system("/usr/bin/python3 -c 'import prometheus_client' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-prometheus-client is not installed";
    Link link{sender(), retrying_receiver()};
    auto parsed = corvane::test::parse_prometheus(to_metrics(link, 42s, "0.1.3", kAt));
    ASSERT_TRUE(parsed.ok) << parsed.samples;
    // Each line reads as the name, then the labels sorted by name and joined by commas, then the
    // value as the parser prints it, hence -inf and 5.0.
    const char* samples[] = {
        " corvane_srt_rtt_ms direction=tx 0.122\n",
        " corvane_audio_rms_dbfs channel=1,direction=tx -inf\n",
        " corvane_link_retry_in_seconds direction=rx 2.5\n",
        " corvane_jitter_buffer_avg_jitter_ms direction=rx 0.967\n",
        " corvane_loss_ratio_percent direction=rx 5.0\n",
    };
    for (const char* s : samples)
        EXPECT_NE(parsed.samples.find(s), std::string::npos) << s << parsed.samples;
}
