// The HTTP side of the web service against the real binary: routes, refusals, the cross-origin
// layer, static resources, body limit and the settings/pipeline API.

#include "http_client.hpp"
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

using namespace corvane::test;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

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
    EXPECT_EQ(res.header("vary"),
              "origin, access-control-request-method, access-control-request-headers");
    for (const char* h : {"access-control-allow-origin", "access-control-allow-methods",
                          "access-control-allow-headers", "access-control-expose-headers"})
        EXPECT_FALSE(res.header(h)) << h;
}

const Headers kJson = {{"Content-Type", "application/json"}};

using Http = SharedServiceTest;

TEST_F(Http, StaticResourcesComeFromMemoryWithTheirHeaders) {
    auto page = http_get(port(), "/");
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("cache-control"), "no-store, no-cache, must-revalidate");
    EXPECT_EQ(page.body, corvane::assets::index_html());
    expect_cors(page, false);

    for (const char* path : {"/assets/logo.png", "/favicon.ico"}) {
        SCOPED_TRACE(path);
        auto logo = http_get(port(), path);
        EXPECT_EQ(logo.status, 200u);
        EXPECT_EQ(logo.header("content-type"), "image/png");
        EXPECT_FALSE(logo.header("cache-control"));
        EXPECT_EQ(logo.body, corvane::assets::logo_png());
    }
}

TEST_F(Http, EveryGetRouteAnswersHeadLikeGetWithoutBody) {
    for (const char* path : {"/", "/assets/logo.png", "/favicon.ico", "/api/config", "/api/stats",
                             "/api/devices", "/api/auth"}) {
        SCOPED_TRACE(path);
        auto get = http_get(port(), path);
        auto head = http_request(port(), "HEAD", path);
        EXPECT_EQ(get.status, 200u);
        EXPECT_EQ(head.status, 200u);
        EXPECT_TRUE(head.body.empty());
        for (const char* name : {"content-type", "cache-control", "content-length",
                                 "access-control-allow-origin", "vary"})
            EXPECT_EQ(head.header(name), get.header(name)) << name;
        EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
    }
}

TEST_F(Http, FreshServiceAnswersInitialStatsAndLoadedSettingsWithoutPassword) {
    auto stats = http_get(port(), "/api/stats");
    EXPECT_EQ(stats.status, 200u);
    EXPECT_EQ(stats.header("content-type"), "application/json");
    EXPECT_EQ(stats.body, kInitialStatsJson);

    auto config = http_get(port(), "/api/config");
    EXPECT_EQ(config.status, 200u);
    EXPECT_EQ(config.header("content-type"), "application/json");
    auto expected = json::parse(service().settings_text()).as_object();
    EXPECT_EQ(json::parse(config.body), expected);
    // Compact, and keys in the record's order.
    EXPECT_EQ(config.body, json::serialize(expected));
    EXPECT_EQ(config.body.find(' '), std::string::npos);
}

struct Refusal {
    const char* method;
    const char* path;
    unsigned status;
    const char* allow; // nullptr: no allow header
};

TEST_F(Http, RouterRefusalsCarryAllowAndCrossOriginHeaders) {
    const Refusal cases[] = {
        {"GET", "/api/start", 405, "POST"},
        {"POST", "/api/stats", 405, "GET,HEAD"},
        {"PUT", "/api/config", 405, "GET,HEAD,POST"},
        {"DELETE", "/ws", 405, "GET,HEAD"},
        {"GET", "/api/config/", 404, nullptr},
        {"GET", "/API/CONFIG", 404, nullptr},
        {"GET", "/nothing", 404, nullptr},
        {"POST", "/api", 404, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        auto res = http_request(port(), c.method, c.path);
        EXPECT_EQ(res.status, c.status);
        EXPECT_TRUE(res.body.empty());
        if (c.allow) {
            EXPECT_EQ(res.header("allow"), c.allow);
        } else {
            EXPECT_FALSE(res.header("allow"));
        }
        expect_cors(res, false);
    }
}

// Preflights are answered by the cross-origin layer alone; it admits other pages to the reading
// routes only.
TEST_F(Http, OptionsIsAnsweredByTheCrossOriginLayerAlone) {
    auto before = service().settings_text();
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
        auto res = http_request(port(), "OPTIONS", c.path, body,
                                {{"Origin", "http://elsewhere.example"},
                                 {"Access-Control-Request-Method", c.method}});
        EXPECT_EQ(res.status, 200u);
        EXPECT_TRUE(res.body.empty());
        if (c.admitted)
            expect_cors(res, true);
        else
            expect_same_origin_only(res);
    }
    // Neither handler ran: the settings are untouched.
    EXPECT_EQ(service().settings_text(), before);
    EXPECT_EQ(json::parse(http_get(port(), "/api/config").body).at("mode"), "rx");
}

TEST_F(Http, WebSocketRouteRefusesPlainRequests) {
    auto get = http_get(port(), "/ws");
    EXPECT_EQ(get.status, 400u);
    EXPECT_EQ(get.body, "Connection header did not include 'upgrade'");
    EXPECT_EQ(get.header("content-type"), "text/plain; charset=utf-8");
    expect_cors(get, false);

    auto head = http_request(port(), "HEAD", "/ws");
    EXPECT_EQ(head.status, 405u);
    EXPECT_TRUE(head.body.empty());
}

TEST_F(Http, PasswordBodyReaderDemandsJson) {
    struct Case {
        const char* content_type; // nullptr: none
        std::string body;
        unsigned status;
        std::string body_prefix;
    };
    const std::string valid = R"({"password":"x"})";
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
            if (c.status == 200 && std::string(path) == "/api/password")
                continue; // would set a password on the shared service
            Headers headers;
            if (c.content_type)
                headers.emplace_back("Content-Type", c.content_type);
            auto res = http_request(port(), "POST", path, c.body, headers);
            EXPECT_EQ(res.status, c.status);
            EXPECT_EQ(res.body.substr(0, c.body_prefix.size()), c.body_prefix);
            if (c.status != 200) {
                EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
            }
            expect_same_origin_only(res);
        }
    }
}

TEST_F(Http, StopWithNothingStartedSucceedsAndChangesNothing) {
    auto res = http_request(port(), "POST", "/api/stop");
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.header("content-type"), "application/json");
    EXPECT_EQ(res.body, R"({"ok":true})");
    EXPECT_EQ(http_get(port(), "/api/stats").body, kInitialStatsJson);
}

TEST_F(Http, KeepAliveServesSeveralRequestsOnOneConnection) {
    std::string two = "GET /api/stats HTTP/1.1\r\nHost: x\r\n\r\n"
                      "GET /api/stats HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    auto answer = raw_exchange(port(), two);
    std::size_t first = answer.find(kInitialStatsJson);
    ASSERT_NE(first, std::string::npos) << answer;
    EXPECT_NE(answer.find(kInitialStatsJson, first + 1), std::string::npos) << answer;
}

// --- tests that change the settings get a service of their own ---

TEST(HttpSettings, PostConfigStoresSettingsButNeverTheBodysPassword) {
    RunningService svc;
    auto wanted = loopback_settings_object(svc.port, {{"mode", "both"}, {"locale", "pt"},
                                               {"admin_password", "sneaky"}});
    auto res = http_request(svc.port, "POST", "/api/config", json::serialize(wanted), kJson);
    EXPECT_EQ(res.body, R"({"ok":true})");

    auto got = json::parse(http_get(svc.port, "/api/config").body).as_object();
    EXPECT_EQ(got.at("mode"), "both");
    EXPECT_EQ(got.at("locale"), "pt");
    EXPECT_EQ(got.at("admin_password"), "");
    auto file = json::parse(svc.settings_text()).as_object();
    EXPECT_EQ(file.at("mode"), "both");
    EXPECT_EQ(file.at("admin_password"), "");
    // No password was set, so the guarded routes stay open.
    EXPECT_EQ(http_request(svc.port, "POST", "/api/stop").status, 200u);
}

TEST(HttpSettings, StoredPasswordIsNeverServed) {
    RunningService svc({{"admin_password", "secret"}});
    auto got = json::parse(http_get(svc.port, "/api/config").body).as_object();
    EXPECT_EQ(got.at("admin_password"), "");
    EXPECT_EQ(json::parse(svc.settings_text()).at("admin_password"), "secret");
}

TEST(HttpSettings, InvalidSettingsAreRefusedAndChangeNothing) {
    RunningService svc;
    auto before = svc.settings_text();
    auto missing_mode = loopback_settings_object(svc.port);
    missing_mode.erase("mode");
    const std::string bodies[] = {
        json::serialize(missing_mode),
        "{\"mode\":",
        "",
        json::serialize(loopback_settings_object(svc.port, {{"web_port", 70000}})),
    };
    for (const char* path : {"/api/config", "/api/apply"}) {
        for (const auto& body : bodies) {
            SCOPED_TRACE(std::string(path) + " " + body.substr(0, 40));
            auto res = http_request(svc.port, "POST", path, body, kJson);
            EXPECT_EQ(res.status, 200u);
            auto reply = json::parse(res.body).as_object();
            EXPECT_EQ(reply.at("ok"), false);
            std::string error(reply.at("error").as_string());
            EXPECT_EQ(error.rfind("JSON inválido: ", 0), 0u) << error;
            EXPECT_NE(error.find("line"), std::string::npos) << error;
            EXPECT_EQ(res.body.find("{\"error\":"), 0u); // "error" before "ok"
        }
    }
    EXPECT_EQ(svc.settings_text(), before);
    EXPECT_EQ(json::parse(http_get(svc.port, "/api/config").body).at("mode"), "rx");
}

TEST(HttpSettings, BodyLimitIsTwoMebibytes) {
    RunningService svc;
    auto before = svc.settings_text();
    constexpr std::size_t kLimit = 2 * 1024 * 1024;

    // A valid settings body padded with white space to exactly the limit is read.
    auto settings = json::serialize(loopback_settings_object(svc.port, {{"mode", "tx"}}));
    auto at_limit = settings + std::string(kLimit - settings.size(), ' ');
    EXPECT_EQ(http_request(svc.port, "POST", "/api/config", at_limit, kJson).body, R"({"ok":true})");
    auto stored = svc.settings_text();

    // One byte more is refused before the handler runs, with or without a declared length.
    auto over = json::serialize(loopback_settings_object(svc.port, {{"mode", "both"}}));
    over += std::string(kLimit + 1 - over.size(), ' ');
    auto res = http_request(svc.port, "POST", "/api/config", over, kJson);
    EXPECT_EQ(res.status, 413u);
    EXPECT_EQ(res.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");

    std::string chunked = "POST /api/apply HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n";
    for (std::size_t sent = 0; sent < kLimit + 1; sent += 65536)
        chunked += "10000\r\n" + std::string(65536, ' ') + "\r\n";
    chunked += "0\r\n\r\n";
    auto raw = raw_exchange(svc.port, chunked);
    EXPECT_EQ(raw.rfind("HTTP/1.1 413", 0), 0u) << raw.substr(0, 200);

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
            auto t0 = std::chrono::steady_clock::now();
            auto res = http_request(svc.port, "POST", "/api/apply", body, kJson);
            auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t0);
            ++answered;
            return std::pair{res, took};
        }));
    std::this_thread::sleep_for(150ms);
    auto stats = http_get(svc.port, "/api/stats");
    auto page = http_get(svc.port, "/");
    EXPECT_EQ(answered.load(), 0) << "the pause did not happen while other requests were served";
    EXPECT_EQ(stats.status, 200u);
    EXPECT_EQ(page.status, 200u);
    for (auto& f : applies) {
        auto [res, took] = f.get();
        EXPECT_EQ(res.body, R"({"ok":true})");
        EXPECT_GE(took, 600ms);
    }
}

TEST(HttpSettings, SaveFailureIsReportedWithTheSystemsMessageAndNothingChanges) {
    RunningService svc;
    // Occupy the settings directory's path with a regular file: no writer gets through, root
    // included.
    auto dir = svc.home.settings_path().parent_path();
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
        EXPECT_TRUE(error.find(std::strerror(ENOTDIR)) != std::string::npos ||
                    error.find(std::strerror(EEXIST)) != std::string::npos)
            << error;
        EXPECT_LT(took, 600ms) << "a refused apply does not pause";
    }
    EXPECT_EQ(json::parse(http_get(svc.port, "/api/config").body).at("mode"), "rx");
    EXPECT_EQ(http_get(svc.port, "/api/stats").body, kInitialStatsJson);
}

} // namespace
