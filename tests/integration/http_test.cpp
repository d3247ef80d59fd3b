// The HTTP side of the web service against the real binary: routes, refusals, the cross-origin
// layer, static resources, body limit and the settings/pipeline API.

#include "audio_pulse.hpp"
#include "http_client.hpp"
#include "prometheus.hpp"
#include "web_service.hpp"

#include "web/assets.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <unistd.h>

using namespace corvane::test;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Integration tests that drive the running service over HTTP and check the status, headers and
// body of each route. Most tests share one service through the SharedServiceTest fixture and only
// read from it or send requests that must be refused; tests that store settings, or need settings
// of their own, start a separate RunningService so the shared service keeps mode "rx". This helper
// checks the open cross-origin headers: any origin, no credentials, and either wildcard methods
// and headers for a preflight or wildcard exposed headers for an ordinary answer. The link tests
// poll /api/link until a wanted state appears, then read /metrics right after and compare both
// forms.
void expect_cors(const HttpResponse& res, bool preflight) {
    EXPECT_EQ(res.header("access-control-allow-origin"), "*");
    EXPECT_EQ(res.header("vary"),
              "origin, access-control-request-method, access-control-request-headers");
    EXPECT_FALSE(res.header("access-control-allow-credentials"));
    if (preflight) {
        EXPECT_EQ(res.header("access-control-allow-methods"), "*");
        EXPECT_EQ(res.header("access-control-allow-headers"), "*");
        EXPECT_FALSE(res.header("access-control-expose-headers"));
    } else {
        EXPECT_EQ(res.header("access-control-expose-headers"), "*");
    }
}

// The routes that change something answer only their own origin: no cross-origin admission.
void expect_same_origin_only(const HttpResponse& res) {
    // The vary header stays even when nothing is admitted, so a cache keeps answers apart by
    // origin and requested method and headers.
    EXPECT_EQ(res.header("vary"),
              "origin, access-control-request-method, access-control-request-headers");
    // Every admission header must be absent; the streamed name tells which one was present.
    for (const char* h : {"access-control-allow-origin", "access-control-allow-methods",
                          "access-control-allow-headers", "access-control-expose-headers"})
        EXPECT_FALSE(res.header(h)) << h;
}

// The header set for settings posts; the body readers refuse other content types, as
// PasswordBodyReaderDemandsJson shows.
const Headers kJson = {{"Content-Type", "application/json"}};

using Http = SharedServiceTest;

// The page and the logo must equal the in-memory assets byte for byte; only the page forbids
// caching.
TEST_F(Http, StaticResourcesComeFromMemoryWithTheirHeaders) {
    auto page = http_get(port(), "/");
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("cache-control"), "no-store, no-cache, must-revalidate");
    EXPECT_EQ(page.body, corvane::assets::index_html());
    expect_cors(page, false);

    // Both paths serve the same logo, with no cache-control header at all.
    for (const char* path : {"/assets/logo.png", "/favicon.ico"}) {
        SCOPED_TRACE(path);
        auto logo = http_get(port(), path);
        EXPECT_EQ(logo.status, 200u);
        EXPECT_EQ(logo.header("content-type"), "image/png");
        EXPECT_FALSE(logo.header("cache-control"));
        EXPECT_EQ(logo.body, corvane::assets::logo_png());
    }
}

// Every readable route is checked, including /api/auth, to show that HEAD reaches the same handler
// as GET.
TEST_F(Http, EveryGetRouteAnswersHeadLikeGetWithoutBody) {
    for (const char* path : {"/", "/assets/logo.png", "/favicon.ico", "/api/config", "/api/stats",
                             "/api/devices", "/api/auth"}) {
        SCOPED_TRACE(path);
        auto get = http_get(port(), path);
        auto head = http_request(port(), "HEAD", path);
        EXPECT_EQ(get.status, 200u);
        EXPECT_EQ(head.status, 200u);
        // HEAD must still announce the GET body's length while sending none.
        EXPECT_TRUE(head.body.empty());
        for (const char* name : {"content-type", "cache-control", "content-length",
                                 "access-control-allow-origin", "vary"})
            EXPECT_EQ(head.header(name), get.header(name)) << name;
        // For example, a page of 1234 bytes gives content-length "1234" on HEAD too.
        EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
    }
}

// /api/stats on an untouched service must equal kInitialStatsJson exactly, as text.
TEST_F(Http, FreshServiceAnswersInitialStatsAndLoadedSettingsWithoutPassword) {
    auto stats = http_get(port(), "/api/stats");
    EXPECT_EQ(stats.status, 200u);
    EXPECT_EQ(stats.header("content-type"), "application/json");
    EXPECT_EQ(stats.body, kInitialStatsJson);

    auto config = http_get(port(), "/api/config");
    EXPECT_EQ(config.status, 200u);
    EXPECT_EQ(config.header("content-type"), "application/json");
    // The served settings are compared with the stored settings text as parsed JSON first, so key
    // order and spacing do not matter in this check.
    auto expected = json::parse(service().settings_text()).as_object();
    EXPECT_EQ(json::parse(config.body), expected);
    // Compact, and keys in the record's order.
    EXPECT_EQ(config.body, json::serialize(expected));
    // The text comparison then demands compact output; the space search relies on no stored value
    // containing a space.
    EXPECT_EQ(config.body.find(' '), std::string::npos);
}

// One router refusal: the method and path sent, the expected status and the expected allow header.
struct Refusal {
    const char* method;
    const char* path;
    unsigned status;
    const char* allow; // nullptr: no allow header
};

TEST_F(Http, RouterRefusalsCarryAllowAndCrossOriginHeaders) {
    // A 405 lists the route's methods in the given order; a trailing slash, other letter case or
    // unknown path gives 404, so paths match exactly and case-sensitively.
    const Refusal cases[] = {
        {"GET", "/api/start", 405, "POST"},
        {"POST", "/api/stats", 405, "GET,HEAD"},
        {"PUT", "/api/config", 405, "GET,HEAD,POST"},
        {"DELETE", "/ws", 405, "GET,HEAD"},
        {"POST", "/metrics", 405, "GET,HEAD"},
        {"POST", "/api/link", 405, "GET,HEAD"},
        {"GET", "/metrics/", 404, nullptr},
        {"GET", "/api/config/", 404, nullptr},
        {"GET", "/API/CONFIG", 404, nullptr},
        {"GET", "/nothing", 404, nullptr},
        {"POST", "/api", 404, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        auto res = http_request(port(), c.method, c.path);
        EXPECT_EQ(res.status, c.status);
        // Refusals carry no body, whatever the status.
        EXPECT_TRUE(res.body.empty());
        if (c.allow) {
            EXPECT_EQ(res.header("allow"), c.allow);
        } else {
            EXPECT_FALSE(res.header("allow"));
        }
        // Refusals still carry the open cross-origin headers of an ordinary answer.
        expect_cors(res, false);
    }
}

// The link figures are read without a password, as JSON and in the Prometheus text format; a
// Prometheus parser (Debian's python3-prometheus-client) reads the metrics, and both agree on
// the process's uptime.
TEST_F(Http, LinkFiguresAndMetricsAreOpenReadingRoutes) {
    // /api/link is read first so its uptime is never later than the one read from /metrics.
    auto link = http_get(port(), "/api/link");
    EXPECT_EQ(link.status, 200u);
    EXPECT_EQ(link.header("content-type"), "application/json");
    expect_cors(link, false);
    // tx and rx must be present as keys even when null, since at() throws on a missing key.
    auto json = boost::json::parse(link.body).as_object();
    EXPECT_TRUE(json.at("tx").is_null()); // nothing configured to run in these settings yet
    EXPECT_TRUE(json.at("rx").is_null());
    // Whole seconds, which is why the comparison below allows one second.
    auto uptime = json.at("uptime_secs").as_int64();

    auto metrics = http_get(port(), "/metrics");
    EXPECT_EQ(metrics.status, 200u);
    EXPECT_EQ(metrics.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    // The parsed samples come back as text, one line per sample: type, name, labels, value.
    auto metrics_parsed = corvane::test::parse_prometheus(metrics.body);
    EXPECT_TRUE(metrics_parsed.ok) << metrics_parsed.samples;
    const std::string& parsed = metrics_parsed.samples;
    // The version macro is pasted into the literal, so the label must equal the build's version.
    EXPECT_NE(parsed.find("gauge corvane_build_info version=" CORVANE_VERSION " 1.0\n"), std::string::npos)
        << parsed;
    // Two spaces: the uptime gauge has no labels, so an empty label field sits between them.
    const std::string key = "gauge corvane_process_uptime_seconds  ";
    auto at = parsed.find(key);
    ASSERT_NE(at, std::string::npos) << parsed;
    // stod stops at the newline that ends the sample's line.
    auto seconds = std::stod(parsed.substr(at + key.size()));
    EXPECT_NEAR(seconds, static_cast<double>(uptime), 1.0);

    // /metrics also answers HEAD without a body.
    auto head = http_request(port(), "HEAD", "/metrics");
    EXPECT_EQ(head.status, 200u);
    EXPECT_TRUE(head.body.empty());
}

// A receiver whose device is refused at every attempt: /api/link shows it retrying with its
// countdown, and /metrics read right after says the same.
TEST(LinkRoutes, ARetryingReceiverReadsTheSameInBothForms) {
    // A receiver-only service whose output device is refused, started at once so it enters its
    // retry cycle.
    RunningService svc({{"mode", "rx"}, {"audio_out", "hw:99,0"}, {"autostart", true}});
    boost::json::object rx;
    // Up to 100 polls of 50 ms, about five seconds, for the receiver to fail once and read as
    // retrying.
    for (int i = 0; i < 100; ++i) {
        auto link = boost::json::parse(http_get(svc.port, "/api/link").body).as_object();
        ASSERT_TRUE(link.at("tx").is_null()); // not named by the mode
        // Before the first failure rx may be null or in another state, so both conditions are
        // needed.
        if (link.at("rx").is_object() && link.at("rx").at("state") == "retrying") {
            rx = link.at("rx").as_object();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(rx.empty()) << "the receiver never reads as retrying";
    // Read right after the JSON so both describe the same attempt or at most the next one.
    auto metrics = http_get(svc.port, "/metrics").body;
    EXPECT_EQ(rx.at("alarms").as_array(), boost::json::array({"retrying"}));
    EXPECT_EQ(rx.at("last_error"), "set_state Playing falló: StateChangeError");
    auto attempt = rx.at("attempt").as_int64();
    EXPECT_GE(attempt, 1);
    // The search includes the newline and the trailing space so a match starts a line and is not a
    // prefix of a longer name; the value begins name.size() + 2 characters past the newline, and
    // -1 is returned after the failed expectation when the sample is absent.
    auto sample = [&](const std::string& name) {
        auto at = metrics.find("\n" + name + " ");
        EXPECT_NE(at, std::string::npos) << name << "\n" << metrics;
        return at == std::string::npos ? -1.0 : std::stod(metrics.substr(at + name.size() + 2));
    };
    // The retrying state and its alarm each read as 1 in the metrics.
    EXPECT_EQ(sample("corvane_link_state{direction=\"rx\",state=\"retrying\"}"), 1.0);
    EXPECT_EQ(sample("corvane_alarm{direction=\"rx\",alarm=\"retrying\"}"), 1.0);
    // The next attempt may come between the two reads, but not two of them.
    auto metric_attempt = sample("corvane_link_attempt{direction=\"rx\"}");
    EXPECT_GE(metric_attempt, static_cast<double>(attempt));
    EXPECT_LE(metric_attempt, static_cast<double>(attempt + 1));
    // The countdown must be running and at most ten seconds.
    auto left = rx.at("retry_in_secs").to_number<double>();
    EXPECT_GT(left, 0.0);
    EXPECT_LE(left, 10.0);
    // The countdown is compared only when both reads saw the same attempt; a new attempt restarts
    // it.
    if (metric_attempt == static_cast<double>(attempt)) {
        EXPECT_NEAR(sample("corvane_link_retry_in_seconds{direction=\"rx\"}"), left, 0.25);
    }
    // A receiver-only mode publishes no transmit figures at all.
    EXPECT_EQ(metrics.find("direction=\"tx\""), std::string::npos);
}

// A protected MPX link sent and received by one service over two loopback paths with correction:
// /api/link and /metrics give the figures of each path and of the correction; an unprotected
// link's directions have no "protection" at all.
TEST(LinkRoutes, ProtectedLinkShowsItsPathsAndRepairs) {
    // The test needs a sound server; without one it is skipped, not failed.
    if (auto why = corvane::testing::audio::pulse_unavailable())
        GTEST_SKIP() << *why;
    // Two mono null sinks at 192000 Hz: the tone played into the first is captured from its
    // monitor, and the service plays what it receives into the second.
    corvane::testing::audio::NullSink in("prot_in", 192000, 1), out("prot_out", 192000, 1);
    auto tone = corvane::testing::audio::play_tone(in, 1000, 0.5);
    // Each port is both destination and listen port, so the service sends each path to itself over
    // loopback.
    auto first = free_udp_port(), second = free_udp_port();
    // Two paths plus a 5 by 5 correction matrix make the protected case.
    json::object protected_net{{"destination_port", first},
                               {"listen_port", first},
                               {"secondary_destination_port", second},
                               {"secondary_listen_port", second},
                               {"fec", json::object{{"columns", 5}, {"rows", 5}}}};
    struct Case {
        const char* name;
        json::object network;
        bool protection;
    };
    // The second case has an empty network object, so the link uses one path and no correction.
    const Case cases[] = {{"two paths with correction", protected_net, true},
                          {"one path", json::object{}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sending and receiving in one service with the mpx profile, started at once.
        RunningService svc({{"mode", "both"},
                            {"profile", "mpx"},
                            {"autostart", true},
                            {"audio_in", in.monitor()},
                            {"audio_out", out.name()},
                            {"network", c.network}});
        json::object tx, rx;
        for (int i = 0; i < 100; ++i) {
            auto link = json::parse(http_get(svc.port, "/api/link").body).as_object();
            // Wait until the jitter buffer has taken more than 200 packets, enough for each path
            // to show over 100; up to 100 polls of 100 ms.
            if (link.at("rx").is_object() && link.at("rx").at("jitter_buffer").is_object() &&
                link.at("rx").at("jitter_buffer").at("pushed").to_number<double>() > 200) {
                tx = link.at("tx").as_object();
                rx = link.at("rx").as_object();
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
        // On failure the service's error output is printed to show why no packets arrived.
        ASSERT_FALSE(rx.empty()) << "no packets through the receiver\n" << svc.process.err();
        auto metrics = http_get(svc.port, "/metrics").body;
        // An unprotected link has no protection object in either direction and no path or
        // correction metrics; continue skips the protected checks.
        if (!c.protection) {
            EXPECT_FALSE(tx.contains("protection"));
            EXPECT_FALSE(rx.contains("protection"));
            EXPECT_EQ(metrics.find("corvane_path_"), std::string::npos);
            EXPECT_EQ(metrics.find("corvane_fec_"), std::string::npos);
            continue;
        }
        auto sent = tx.at("protection").as_object();
        auto got = rx.at("protection").as_object();
        // Both sides report two paths; the serialized object is printed on failure.
        ASSERT_EQ(sent.at("paths").as_array().size(), 2u) << json::serialize(sent);
        ASSERT_EQ(got.at("paths").as_array().size(), 2u) << json::serialize(got);
        // The sender has the keys but null values for figures only a receiver can count.
        EXPECT_TRUE(sent.at("duplicates").is_null()); // figures of the receiving side
        EXPECT_TRUE(sent.at("fec_repaired").is_null());
        // Each packet is first to arrive on exactly one path, so the per-path first shares add up
        // to 100 percent.
        double shares = 0;
        for (const auto& path : got.at("paths").as_array()) {
            EXPECT_GT(path.at("packets").to_number<double>(), 100) << json::serialize(path);
            shares += path.at("first_share_pct").to_number<double>();
        }
        EXPECT_NEAR(shares, 100.0, 0.01);
        // Every packet came on both paths: about as many later copies as packets.
        EXPECT_GT(got.at("duplicates").to_number<double>(), 100);
        // Repairs may be zero on clean loopback; the figure must only be present and not negative.
        EXPECT_GE(got.at("fec_repaired").to_number<double>(), 0);
        // Each sample must start a line, with the trailing space ending its name and labels.
        for (const char* sample :
             {"corvane_path_packets_total{direction=\"tx\",path=\"path1\"} ",
              "corvane_path_first_share_percent{direction=\"rx\",path=\"path0\"} ",
              "corvane_path_duplicates_total{direction=\"rx\"} ",
              "corvane_fec_repaired_total{direction=\"rx\"} "})
            EXPECT_NE(metrics.find(std::string("\n") + sample), std::string::npos)
                << sample << metrics;
        // The whole metrics text, with path and correction samples, must still parse.
        EXPECT_TRUE(corvane::test::parse_prometheus(metrics).ok);
    }
}

// Preflights are answered by the cross-origin layer alone; it admits other pages to the reading
// routes only.
TEST_F(Http, OptionsIsAnsweredByTheCrossOriginLayerAlone) {
    // Taken before any preflight to show below that no handler ran.
    auto before = service().settings_text();
    // A valid settings body for mode "tx": had a handler run, the stored mode would change.
    auto body = json::serialize(loopback_settings_object(port(), {{"mode", "tx"}}));
    struct Case {
        const char* path;
        const char* method;
        bool admitted;
    } cases[] = {
        {"/api/apply", "POST", false},   {"/api/config", "POST", false},
        {"/api/password", "POST", false}, {"/api/devices", "GET", false},
        {"/api/config", "GET", true},    {"/api/stats", "GET", true},
        {"/nothing", "POST", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        // A real preflight: another origin, asking which method it may use.
        auto res = http_request(port(), "OPTIONS", c.path, body,
                                {{"Origin", "http://elsewhere.example"},
                                 {"Access-Control-Request-Method", c.method}});
        EXPECT_EQ(res.status, 200u);
        EXPECT_TRUE(res.body.empty());
        // Only the reading GET routes and the unknown path are admitted; the changing routes and
        // /api/devices get the same-origin headers only.
        if (c.admitted)
            expect_cors(res, true);
        else
            expect_same_origin_only(res);
    }
    // Neither handler ran: the settings are untouched.
    EXPECT_EQ(service().settings_text(), before);
    // The served mode also stays "rx".
    EXPECT_EQ(json::parse(http_get(port(), "/api/config").body).at("mode"), "rx");
}

TEST_F(Http, WebSocketRouteRefusesPlainRequests) {
    // A plain GET on the websocket route is refused with 400 and a text reason.
    auto get = http_get(port(), "/ws");
    EXPECT_EQ(get.status, 400u);
    EXPECT_EQ(get.body, "Connection header did not include 'upgrade'");
    EXPECT_EQ(get.header("content-type"), "text/plain; charset=utf-8");
    expect_cors(get, false);

    // HEAD is not among the websocket route's methods, so it gets 405 instead.
    auto head = http_request(port(), "HEAD", "/ws");
    EXPECT_EQ(head.status, 405u);
    EXPECT_TRUE(head.body.empty());
}

TEST_F(Http, PasswordBodyReaderDemandsJson) {
    struct Case {
        // Together with the body, the content type decides whether the reader gets past its
        // checks.
        const char* content_type; // nullptr: none
        std::string body;
        unsigned status;
        std::string body_prefix;
    };
    const std::string valid = R"({"password":"x"})";
    // application/json is accepted with parameters or as a +json suffix type, while
    // application/jsonx is not; a truncated or empty body fails to parse with 400.
    const Case cases[] = {
        {nullptr, valid, 415, "Expected request with `Content-Type: application/json`"},
        {"text/plain", valid, 415, "Expected request with `Content-Type: application/json`"},
        {"application/jsonx", valid, 415, "Expected request with `Content-Type: application/json`"},
        {"application/json", "{\"password\":", 400, "Failed to parse the request body as JSON: "},
        {"application/json", "", 400, "Failed to parse the request body as JSON: "},
        {"application/json; charset=utf-8", valid, 200, "{"},
        {"application/vnd.corvane+json", valid, 200, "{"},
    };
    for (const char* path : {"/api/auth", "/api/password"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(path) + " " + (c.content_type ? c.content_type : "-") + " " +
                         c.body);
            // Accepted bodies are skipped on /api/password so the shared service keeps having no
            // password.
            if (c.status == 200 && std::string(path) == "/api/password")
                continue; // would set a password on the shared service
            Headers headers;
            if (c.content_type)
                headers.emplace_back("Content-Type", c.content_type);
            auto res = http_request(port(), "POST", path, c.body, headers);
            EXPECT_EQ(res.status, c.status);
            // Only the prefix is fixed; the parser's detail follows it.
            EXPECT_EQ(res.body.substr(0, c.body_prefix.size()), c.body_prefix);
            if (c.status != 200) {
                EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
            }
            // Both password routes are same-origin only, on success and on refusal alike.
            expect_same_origin_only(res);
        }
    }
}

TEST_F(Http, StopWithNothingStartedSucceedsAndChangesNothing) {
    // /api/stop with nothing running still answers ok.
    auto res = http_request(port(), "POST", "/api/stop");
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.header("content-type"), "application/json");
    EXPECT_EQ(res.body, R"({"ok":true})");
    // The statistics stay at their initial value after the stop.
    EXPECT_EQ(http_get(port(), "/api/stats").body, kInitialStatsJson);
}

TEST_F(Http, KeepAliveServesSeveralRequestsOnOneConnection) {
    // Two requests in one write; the second asks to close, so the server ends the connection after
    // answering it.
    std::string two = "GET /api/stats HTTP/1.1\r\nHost: x\r\n\r\n"
                      "GET /api/stats HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    auto answer = raw_exchange(port(), two);
    std::size_t first = answer.find(kInitialStatsJson);
    ASSERT_NE(first, std::string::npos) << answer;
    // The second search starts past the first match, so two separate answers must be present.
    EXPECT_NE(answer.find(kInitialStatsJson, first + 1), std::string::npos) << answer;
}

// --- tests that change the settings get a service of their own ---

TEST(HttpSettings, PostConfigStoresSettingsButNeverTheBodysPassword) {
    // A service of its own, since this test stores settings.
    RunningService svc;
    // The body carries a password, which must not be stored or served.
    auto wanted = loopback_settings_object(svc.port, {{"mode", "both"}, {"locale", "pt"},
                                               {"admin_password", "sneaky"}});
    auto res = http_request(svc.port, "POST", "/api/config", json::serialize(wanted), kJson);
    EXPECT_EQ(res.body, R"({"ok":true})");

    auto got = json::parse(http_get(svc.port, "/api/config").body).as_object();
    EXPECT_EQ(got.at("mode"), "both");
    EXPECT_EQ(got.at("locale"), "pt");
    // The password reads empty both when served and in the stored file.
    EXPECT_EQ(got.at("admin_password"), "");
    auto file = json::parse(svc.settings_text()).as_object();
    EXPECT_EQ(file.at("mode"), "both");
    EXPECT_EQ(file.at("admin_password"), "");
    // No password was set, so the guarded routes stay open.
    EXPECT_EQ(http_request(svc.port, "POST", "/api/stop").status, 200u);
}

TEST(HttpSettings, StoredPasswordIsNeverServed) {
    // A service started with a stored password.
    RunningService svc({{"admin_password", "secret"}});
    auto got = json::parse(http_get(svc.port, "/api/config").body).as_object();
    // Served empty while the file keeps it, so reading the settings never exposes it.
    EXPECT_EQ(got.at("admin_password"), "");
    EXPECT_EQ(json::parse(svc.settings_text()).at("admin_password"), "secret");
}

TEST(HttpSettings, InvalidSettingsAreRefusedAndChangeNothing) {
    RunningService svc;
    auto before = svc.settings_text();
    // Each body below is invalid in another way: no mode, truncated JSON, empty, a web port of
    // 70000, an SRT latency of 19 below the minimum of 20, and an unknown latency mode.
    auto missing_mode = loopback_settings_object(svc.port);
    missing_mode.erase("mode");
    auto srt_latency_low = loopback_settings_object(svc.port);
    srt_latency_low.at("network").as_object()["srt_latency_ms"] = 19;
    const std::string bodies[] = {
        json::serialize(missing_mode),
        "{\"mode\":",
        "",
        json::serialize(loopback_settings_object(svc.port, {{"web_port", 70000}})),
        json::serialize(srt_latency_low),
        json::serialize(loopback_settings_object(svc.port, {{"latency_mode", "fast"}})),
    };
    // The expected-delay route reads the same settings and refuses them the same way.
    for (const char* path : {"/api/config", "/api/apply", "/api/latency"}) {
        for (const auto& body : bodies) {
            SCOPED_TRACE(std::string(path) + " " + body.substr(0, 40));
            auto res = http_request(svc.port, "POST", path, body, kJson);
            // Invalid settings are refused in the reply, not by the HTTP status.
            EXPECT_EQ(res.status, 200u);
            auto reply = json::parse(res.body).as_object();
            EXPECT_EQ(reply.at("ok"), false);
            std::string error(reply.at("error").as_string());
            // rfind at position 0 tests that the error starts with the prefix.
            EXPECT_EQ(error.rfind("JSON inválido: ", 0), 0u) << error;
            EXPECT_NE(error.find("line"), std::string::npos) << error;
            // The reply's keys are ordered with error before ok.
            EXPECT_EQ(res.body.find("{\"error\":"), 0u); // "error" before "ok"
        }
    }
    // Nothing was stored and the served mode is still "rx".
    EXPECT_EQ(svc.settings_text(), before);
    EXPECT_EQ(json::parse(http_get(svc.port, "/api/config").body).at("mode"), "rx");

    // A refused latency names its field.
    auto reply = json::parse(
        http_request(svc.port, "POST", "/api/config", json::serialize(srt_latency_low), kJson)
            .body);
    // The error names the field and its allowed range.
    EXPECT_NE(std::string(reply.at("error").as_string()).find("`srt_latency_ms` from 20 to 8000"),
              std::string::npos)
        << reply;

    // Valid settings: the stages of the expected delay, and still nothing stored.
    auto low = loopback_settings_object(svc.port, {{"latency_mode", "low"}, {"profile", "stereo"}});
    // The stages add up: 5 + 7.5 + 20 + 20 + 30 = 82.5 ms.
    auto estimate = http_request(svc.port, "POST", "/api/latency", json::serialize(low), kJson);
    EXPECT_EQ(estimate.body, R"({"ok":true,"capture_ms":5,"codec_ms":7.5,"network_ms":20,)"
                             R"("jitter_ms":20,"playback_ms":30,"total_ms":82.5})");
    // Estimating the delay does not store the settings it read.
    EXPECT_EQ(svc.settings_text(), before);
}

TEST(HttpSettings, BodyLimitIsTwoMebibytes) {
    RunningService svc;
    auto before = svc.settings_text();
    constexpr std::size_t kLimit = 2 * 1024 * 1024;

    // A valid settings body padded with white space to exactly the limit is read.
    auto settings = json::serialize(loopback_settings_object(svc.port, {{"mode", "tx"}}));
    // Trailing spaces keep the JSON valid, so a body of exactly 2097152 bytes is stored.
    auto at_limit = settings + std::string(kLimit - settings.size(), ' ');
    EXPECT_EQ(http_request(svc.port, "POST", "/api/config", at_limit, kJson).body, R"({"ok":true})");
    auto stored = svc.settings_text();

    // One byte more is refused before the handler runs, with or without a declared length.
    auto over = json::serialize(loopback_settings_object(svc.port, {{"mode", "both"}}));
    // One byte past the limit, with the length declared by the client.
    over += std::string(kLimit + 1 - over.size(), ' ');
    auto res = http_request(svc.port, "POST", "/api/config", over, kJson);
    EXPECT_EQ(res.status, 413u);
    EXPECT_EQ(res.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");

    // Chunked, with no declared length, to show the limit also holds while the body streams in.
    std::string chunked = "POST /api/apply HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n";
    // Each 0x10000 chunk is 65536 bytes; the loop runs 33 times, 2162688 bytes in all, past the
    // 2097152 limit.
    for (std::size_t sent = 0; sent < kLimit + 1; sent += 65536)
        chunked += "10000\r\n" + std::string(65536, ' ') + "\r\n";
    chunked += "0\r\n\r\n";
    auto raw = raw_exchange(svc.port, chunked);
    // The answer must start with a 413 status line.
    EXPECT_EQ(raw.rfind("HTTP/1.1 413", 0), 0u) << raw.substr(0, 200);

    // Neither oversized body changed what the at-limit body stored, and that body did store mode
    // "tx".
    EXPECT_EQ(svc.settings_text(), stored);
    EXPECT_NE(stored, before);
    EXPECT_EQ(json::parse(http_get(svc.port, "/api/config").body).at("mode"), "tx");
}

TEST(HttpSettings, ApplyPausesWithoutHoldingWorkers) {
    RunningService svc;
    auto body = json::serialize(loopback_settings_object(svc.port, {{"mode", "rx"}}));
    // More applies at once than the machine has workers: if the pause held a worker, the
    // statistics request below would wait behind them.
    constexpr int kApplies = 8;
    std::atomic<int> answered{0};
    std::vector<std::future<std::pair<HttpResponse, std::chrono::milliseconds>>> applies;
    for (int i = 0; i < kApplies; ++i)
        applies.push_back(std::async(std::launch::async, [&] {
            // Each thread times its own apply from sending to answer.
            auto t0 = std::chrono::steady_clock::now();
            auto res = http_request(svc.port, "POST", "/api/apply", body, kJson);
            auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t0);
            ++answered;
            return std::pair{res, took};
        }));
    // 150 ms lets the applies arrive and enter their pause before the reads.
    std::this_thread::sleep_for(150ms);
    auto stats = http_get(svc.port, "/api/stats");
    auto page = http_get(svc.port, "/");
    // No apply has answered yet, while the statistics and the page were served.
    EXPECT_EQ(answered.load(), 0) << "the pause did not happen while other requests were served";
    EXPECT_EQ(stats.status, 200u);
    EXPECT_EQ(page.status, 200u);
    for (auto& f : applies) {
        auto [res, took] = f.get();
        EXPECT_EQ(res.body, R"({"ok":true})");
        // Each apply pauses at least 600 ms before it answers ok.
        EXPECT_GE(took, 600ms);
    }
}

TEST(HttpSettings, SaveFailureIsReportedWithTheSystemsMessageAndNothingChanges) {
    RunningService svc;
    // Occupy the settings directory's path with a regular file: no writer gets through, root
    // included.
    auto dir = svc.home.settings_path().parent_path();
    // The settings directory is removed and a regular file is written at its path.
    std::filesystem::remove_all(dir);
    std::ofstream(dir) << "not a directory";

    auto wanted = json::serialize(loopback_settings_object(svc.port, {{"mode", "tx"}}));
    for (const char* path : {"/api/config", "/api/apply"}) {
        SCOPED_TRACE(path);
        auto t0 = std::chrono::steady_clock::now();
        auto res = http_request(svc.port, "POST", path, wanted, kJson);
        auto took = std::chrono::steady_clock::now() - t0;
        auto reply = json::parse(res.body).as_object();
        EXPECT_EQ(reply.at("ok"), false);
        std::string error(reply.at("error").as_string());
        // The error must carry the system's message for either of these two errno values.
        EXPECT_TRUE(error.find(std::strerror(ENOTDIR)) != std::string::npos ||
                    error.find(std::strerror(EEXIST)) != std::string::npos)
            << error;
        // A failed save answers well under the 600 ms pause of a successful apply.
        EXPECT_LT(took, 600ms) << "a refused apply does not pause";
    }
    // After both failures the served mode is still "rx" and the statistics are untouched.
    EXPECT_EQ(json::parse(http_get(svc.port, "/api/config").body).at("mode"), "rx");
    EXPECT_EQ(http_get(svc.port, "/api/stats").body, kInitialStatsJson);
}

} // namespace
