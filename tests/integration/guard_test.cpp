// What keeps the service safe by default, against the real binary: requests from other web pages
// refused, the link's passphrase handled like the console password, unreadable settings files
// kept, password guessing limited per address, and one device probe at a time.

#include "binary.hpp"
#include "http_client.hpp"
#include "web_service.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

using namespace corvane::test;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// JSON content-type header list that most requests start from; the 415 cases below show that
// routes with a body refuse any other type.
const Headers kJson = {{"Content-Type", "application/json"}};

// Takes the headers by value, so each call returns a new list with one more header and kJson is
// never changed; for example, with(kJson, "Origin", "null") gives two headers.
Headers with(Headers h, const std::string& name, const std::string& value) {
    h.emplace_back(name, value);
    return h;
}

struct Request {
    const char* method;
    const char* path;
    std::string body;
};

// The requests that change something (or run programs), with bodies that would be accepted.
std::vector<Request> changing_requests(std::uint16_t port) {
    // The settings ask for mode "both" and are serialized once, then reused as the body for both
    // config and apply.
    auto settings = json::serialize(loopback_settings_object(port, {{"mode", "both"}}));
    // Four of these seven carry a body (config, apply, password, auth); start, stop and devices
    // send none, which decides where the content-type variants apply.
    return {
        {"POST", "/api/config", settings},
        {"POST", "/api/apply", settings},
        {"POST", "/api/start", ""},
        {"POST", "/api/stop", ""},
        {"POST", "/api/password", R"({"old":"","new":"tomada por otra página"})"},
        {"POST", "/api/auth", R"({"password":"x"})"},
        {"GET", "/api/devices", ""},
    };
}

// A body counts as present only when its text is non-empty, so an empty string and no body are
// treated alike.
bool carries_body(const Request& r) { return !r.body.empty(); }

// Gathers every stderr line that contains " pipeline: ", from that marker to the end of its line;
// an empty result means no pipeline was ever logged.
std::string pipeline_lines(const RunningService& svc) {
    std::string lines;
    // Reads stderr once, so every search below works on the same snapshot.
    auto err = svc.process.err();
    for (auto at = err.find(" pipeline: "); at != std::string::npos;
         at = err.find(" pipeline: ", at + 1))
        lines += err.substr(at, err.find('\n', at) - at) + "\n";
    return lines;
}

// Every variant is sent to every changing route, and afterwards the settings, auth state, stats
// and log must be as they were at the start, so a refusal leaves no trace.
TEST(OtherOrigins, RequestsFromOtherPagesAreRefusedAndChangeNothing) {
    RunningService svc;
    // Stored settings text as read before any request, compared byte for byte at the end.
    const auto before = svc.settings_text();
    const std::string own = "http://127.0.0.1:" + std::to_string(svc.port);
    // Origin variants expect 403 on every route, content-type variants expect 415 only where a
    // body is sent; the last entry has both faults and expects 403, so the origin check comes
    // first.
    struct Variant {
        const char* name;
        Headers headers;
        unsigned status;
        bool body_routes_only;
    } variants[] = {
        {"foreign origin", with(kJson, "Origin", "http://evil.example"), 403, false},
        {"foreign port", with(kJson, "Origin", "http://127.0.0.1:1"), 403, false},
        {"other name of this host", with(kJson, "Origin", "http://localhost:" + std::to_string(svc.port)), 403, false},
        {"sandboxed page", with(kJson, "Origin", "null"), 403, false},
        {"plain text", {{"Content-Type", "text/plain"}}, 415, true},
        {"form", {{"Content-Type", "application/x-www-form-urlencoded"}}, 415, true},
        {"multipart form", {{"Content-Type", "multipart/form-data; boundary=x"}}, 415, true},
        {"no type", {}, 415, true},
        {"form from another page", {{"Origin", "http://evil.example"}, {"Content-Type", "text/plain"}}, 403, false},
    };
    for (const auto& v : variants) {
        for (const auto& r : changing_requests(svc.port)) {
            // Routes without a body are skipped for content-type variants, because there is no
            // type to judge.
            if (v.body_routes_only && !carries_body(r))
                continue;
            // Names the variant and route, so a failure shows which pair broke.
            SCOPED_TRACE(std::string(v.name) + ": " + r.method + " " + r.path);
            auto res = http_request(svc.port, r.method, r.path, r.body, v.headers);
            EXPECT_EQ(res.status, v.status);
            EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
            // Each status has its own fixed plain-text reason: 403 for the origin, 415 for the
            // content type.
            EXPECT_EQ(res.body, v.status == 403 ? "Origen no permitido"
                                                : "Expected request with `Content-Type: application/json`");
            // No allow-origin header on a refusal, so the refusing reply is not opened to the
            // other page.
            EXPECT_FALSE(res.header("access-control-allow-origin"));
        }
    }
    EXPECT_EQ(svc.settings_text(), before);
    // Auth is still not required, so the password route was refused as well.
    EXPECT_EQ(http_get(svc.port, "/api/auth").body, R"({"required":false})");
    EXPECT_EQ(http_get(svc.port, "/api/stats").body, kInitialStatsJson);
    EXPECT_EQ(pipeline_lines(svc), "") << "a refused start or apply started a pipeline";

    // Reading routes stay open to every page.
    auto read = http_request(svc.port, "GET", "/api/config", {}, {{"Origin", "http://evil.example"}});
    // Reading the configuration from a foreign origin succeeds and is marked readable by any
    // origin with "*".
    EXPECT_EQ(read.status, 200u);
    EXPECT_EQ(read.header("access-control-allow-origin"), "*");
}

// Trusted senders must pass every changing route: no Origin at all, the console's own origin, and
// a proxy whose Origin matches the Host it forwards, even with ":443" written out and the host in
// other case.
TEST(OtherOrigins, ConsoleProxiesAndProgramsStillGetThrough) {
    RunningService svc;
    const std::string own = "http://127.0.0.1:" + std::to_string(svc.port);
    struct Variant {
        const char* name;
        Headers headers;
    } variants[] = {
        {"no origin", kJson},
        {"the console's own origin", with(kJson, "Origin", own)},
        {"behind a proxy that passes Host on",
         {{"Content-Type", "application/json"}, {"Host", "radio.example.org"},
          {"Origin", "https://radio.example.org"}}},
        {"default port written out",
         {{"Content-Type", "application/json"}, {"Host", "radio.example.org:443"},
          {"Origin", "https://RADIO.example.org"}}},
    };
    for (const auto& v : variants) {
        for (const auto& r : changing_requests(svc.port)) {
            SCOPED_TRACE(std::string(v.name) + ": " + r.method + " " + r.path);
            // Copy of the body, so the password route alone can be given a different one.
            auto body = r.body;
            // With the shared body, a real password would be set, and every later route and
            // variant would then need credentials.
            if (std::string(r.path) == "/api/password")
                body = R"({"old":"","new":""})"; // keeps the console open
            auto res = http_request(svc.port, r.method, r.path, body, v.headers);
            EXPECT_EQ(res.status, 200u) << res.body;
            // The device route answers with a listing, not ok, so only its status is checked
            // there.
            if (std::string(r.path) != "/api/devices") {
                EXPECT_EQ(res.body, R"({"ok":true})");
            }
        }
        // Each variant ends with a stop, and the test aborts if that stop is refused.
        ASSERT_EQ(http_post_json(svc.port, "/api/stop", "").status, 200u);
    }
    // Mode "both" in the stored file shows that the config bodies were really saved.
    EXPECT_EQ(json::parse(svc.settings_text()).at("mode"), "both");
}

// --- the link's passphrase through the API ---------------------------------------------------

json::object passphrase_body(std::uint16_t port, std::optional<std::string> passphrase) {
    // No value leaves the passphrase field out of the body; the test below expects this to keep
    // the stored one, while an empty text removes it.
    auto settings = loopback_settings_object(port);
    if (passphrase)
        settings["network"].as_object()["passphrase"] = *passphrase;
    return settings;
}

TEST(Passphrase, SetKeptRemovedAndNeverServed) {
    RunningService svc;
    const std::string secret = "una-frase-bastante-larga";
    auto post = [&](std::optional<std::string> p) {
        return http_post_json(svc.port, "/api/config", json::serialize(passphrase_body(svc.port, p))).body;
    };
    // The network object as the API serves it.
    auto served = [&] { return json::parse(http_get(svc.port, "/api/config").body).at("network").as_object(); };
    // The network passphrase as written in the settings file, or nullopt when the field is absent.
    auto stored = [&]() -> std::optional<std::string> {
        auto net = json::parse(svc.settings_text()).at("network").as_object();
        if (auto* p = net.if_contains("passphrase"))
            return std::string(p->as_string());
        return std::nullopt;
    };

    // Nothing is reported before a passphrase exists.
    EXPECT_FALSE(served().contains("passphrase_set"));
    EXPECT_EQ(post(secret), R"({"ok":true})");
    EXPECT_EQ(stored(), secret);
    // The API only says that a passphrase is set and never returns its text, though the file holds
    // it.
    EXPECT_EQ(served().at("passphrase_set"), true);
    EXPECT_FALSE(served().contains("passphrase"));

    EXPECT_EQ(post(std::nullopt), R"({"ok":true})"); // absent: kept
    EXPECT_EQ(stored(), secret);

    // Refused lengths: the field is named and nothing is stored.
    const auto before = svc.settings_text();
    // A 9-character and an 80-character passphrase are refused, while the 24-character secret
    // above was accepted.
    for (auto bad : {std::string(9, 'x'), std::string(80, 'x')}) {
        SCOPED_TRACE(bad.size());
        // Config and apply must check it alike.
        for (const char* path : {"/api/config", "/api/apply"}) {
            auto reply = json::parse(http_post_json(svc.port, path, json::serialize(passphrase_body(svc.port, bad))).body).as_object();
            EXPECT_EQ(reply.at("ok"), false);
            std::string error(reply.at("error").as_string());
            EXPECT_TRUE(error.starts_with("JSON inválido: ")) << error;
            EXPECT_NE(error.find("`passphrase`"), std::string::npos) << error;
            // The error names the field but must not contain the refused text itself.
            EXPECT_EQ(error.find(bad), std::string::npos) << "the refused text is not echoed";
        }
    }
    EXPECT_EQ(svc.settings_text(), before);

    EXPECT_EQ(post(""), R"({"ok":true})"); // the empty text: removed
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_FALSE(served().contains("passphrase_set"));
    // The secret never appears in the service's log.
    EXPECT_EQ(svc.process.err().find(secret), std::string::npos);
}

// --- settings that are never lost ------------------------------------------------------------

mode_t mode_of(const fs::path& p) {
    // Zero-initialized, so a failed stat leaves a mode of 0.
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Keeps only the permission and special bits, dropping the file-type bits, so a private file
    // compares as 0600.
    return st.st_mode & 07777;
}

// Files in the settings directory whose names start with "aoip.json.invalid-", which are the
// copies kept of damaged settings.
std::vector<fs::path> kept_copies(const TempHome& home) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(home.settings_path().parent_path()))
        if (e.path().filename().string().starts_with("aoip.json.invalid-"))
            out.push_back(e.path());
    return out;
}

// Starting on a damaged file: the service says so, with the position, and runs on the defaults.
// The defaults listen on the fixed web port and receive, so the service runs in a network
// namespace of its own, where nothing else uses that port and nothing leaves.
TEST(SettingsRecovery, DamagedFileIsReportedAtStart) {
    // Checks that a network namespace can be created here; otherwise the test is skipped instead
    // of failing.
    if (std::system("unshare -n true 2>/dev/null") != 0)
        GTEST_SKIP() << "no network namespaces here";
    struct Case {
        const char* name;
        std::string content;
        std::string position;
    } cases[] = {
        {"trailing comma", "{\n  \"mode\": \"tx\",\n}", " at line 3 column 1"},
        {"byte-order mark", "\xEF\xBB\xBF{}", " at line 1 column 1"},
        {"random bytes", std::string("\x8f\x00\x13{\"\xc0\x01]", 8), " at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        home.write_settings(c.content);
        // Runs the binary through unshare -n with HOME pointing at the temporary home, so it loads
        // the damaged file from there.
        Process svc({"-n", CORVANE_BIN}, {{"HOME", home.path().string()}}, "/usr/bin/unshare");
        // Startup has reached the web server, so the settings were already loaded and reported.
        ASSERT_TRUE(svc.wait_for_err("Iniciando servidor web en puerto 7171")) << svc.err();
        auto err = svc.err();
        auto line = "No se pudo leer la configuración de " + home.settings_path().string() + ": ";
        auto at = err.find(line);
        ASSERT_NE(at, std::string::npos) << err;
        // The report line alone, from its start to the next newline.
        auto text = err.substr(at, err.find('\n', at) - at);
        EXPECT_NE(text.find(c.position + "; se usan los valores por defecto"), std::string::npos) << text;
        // Searches backward from the report for " WARN ", checking that it is logged as a warning.
        EXPECT_NE(err.rfind(" WARN ", at), std::string::npos);
        EXPECT_EQ(err.find("Configuración cargada"), std::string::npos);
        EXPECT_EQ(read_file(home.settings_path()), c.content); // loading never writes
    }
}

TEST(SettingsRecovery, SaveKeepsTheDamagedBytesAndNewFilesAreTheOwnersOnly) {
    RunningService svc;
    // The damaged file has a trailing comma, so a save cannot merge it and must keep it aside.
    const std::string damaged = "{\n  \"mode\": \"tx\",\n  \"admin_password\": \"x\",\n}";
    svc.home.write_settings(damaged);
    auto body = json::serialize(loopback_settings_object(svc.port, {{"mode", "both"}}));
    EXPECT_EQ(http_post_json(svc.port, "/api/config", body).body, R"({"ok":true})");
    auto kept = kept_copies(svc.home);
    // Exactly one copy holds the damaged bytes unchanged, and the log names its path within 2 s.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(kept[0]), damaged);
    EXPECT_TRUE(svc.process.wait_for_err("conservada en " + kept[0].string(), 2s)) << svc.process.err();
    EXPECT_EQ(json::parse(svc.settings_text()).at("mode"), "both");

    // With no file left, the next save creates a new one, which must be owner-only (0600) and adds
    // no further kept copy, since nothing was damaged.
    fs::remove(svc.home.settings_path());
    EXPECT_EQ(http_post_json(svc.port, "/api/config", body).body, R"({"ok":true})");
    EXPECT_EQ(mode_of(svc.home.settings_path()), 0600u);
    EXPECT_EQ(kept_copies(svc.home).size(), 1u);
}

// --- password guessing -----------------------------------------------------------------------

TEST(PasswordAbuse, GuessesArePerAddressLimitedAndTheRightPasswordStillWorks) {
    RunningService svc;
    ASSERT_EQ(http_post_json(svc.port, "/api/password", R"({"old":"","new":"la correcta"})").body,
              R"({"ok":true})");
    // Sends a login attempt from the given source address with a 10 s timeout.
    auto guess = [&](const std::string& from, const std::string& password) {
        return http_request(svc.port, "POST", "/api/auth",
                            json::serialize(json::object{{"password", password}}), kJson, 10s, from);
    };
    // Five wrong guesses get a normal refusal, and then even the right password is answered 429
    // from that address.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(guess("127.0.0.2", "mala " + std::to_string(i)).body, R"({"ok":false})");
    auto limited = guess("127.0.0.2", "la correcta");
    EXPECT_EQ(limited.status, 429u);
    auto retry = limited.header("retry-after");
    ASSERT_TRUE(retry);
    // Retry-After must hold between 1 and 60 seconds.
    EXPECT_GE(std::stoi(*retry), 1);
    EXPECT_LE(std::stoi(*retry), 60);
    EXPECT_EQ(json::parse(limited.body).at("ok"), false);
    // The guarded routes share the limit.
    auto apply = http_request(svc.port, "POST", "/api/stop", "",
                              {{"Authorization", basic_auth("", "la correcta")}}, 10s, "127.0.0.2");
    EXPECT_EQ(apply.status, 429u);

    // Another address is not held up.
    EXPECT_EQ(guess("127.0.0.3", "la correcta").body, R"({"ok":true})");
    auto stop = http_request(svc.port, "POST", "/api/stop", "",
                             {{"Authorization", basic_auth("", "la correcta")}}, 10s, "127.0.0.3");
    EXPECT_EQ(stop.body, R"({"ok":true})");
    // A wrong old password, sent from a fourth address, gets its own error instead of a limit.
    auto wrong_old = http_request(svc.port, "POST", "/api/password", R"({"old":"mala","new":"y"})",
                                  kJson, 10s, "127.0.0.4");
    EXPECT_EQ(wrong_old.body, R"({"error":"Contraseña actual incorrecta","ok":false})");
}

// A failed save leaves the old password in force.
TEST(PasswordAbuse, PasswordThatCouldNotBeSavedIsNotInForce) {
    RunningService svc;
    auto dir = svc.home.settings_path().parent_path();
    // Replacing the settings directory with a plain file makes the password save fail.
    fs::remove_all(dir);
    std::ofstream(dir) << "not a directory";
    auto reply = json::parse(http_post_json(svc.port, "/api/password", R"({"old":"","new":"nueva"})").body);
    EXPECT_EQ(reply.at("ok"), false);
    // The console must still be open: auth is not required and stop works without credentials.
    EXPECT_EQ(http_get(svc.port, "/api/auth").body, R"({"required":false})");
    EXPECT_EQ(http_post_json(svc.port, "/api/stop", "").body, R"({"ok":true})");
}

// --- device probes ---------------------------------------------------------------------------

TEST(DeviceProbe, ConcurrentRequestsShareOneProbe) {
    TempDir stubs{"corvane-stubs"};
    auto calls = stubs.path() / "calls.log";
    // Stub pactl that logs each call's arguments, sleeps 0.5 s so the concurrent requests overlap,
    // and lists one source for "list short sources".
    write_script(stubs.path(), "pactl",
                 "echo \"pactl $*\" >> '" + calls.string() + "'\n"
                 "sleep 0.5\n"
                 "case \"$*\" in\n"
                 "  'list short sources') printf '1\\talsa_input.usb-Acme_Mic-00.mono\\tmod\\ts16le 1ch 48000Hz\\n' ;;\n"
                 "esac\n");
    // Puts the stub directory first in PATH, so the service runs the stub instead of the real
    // pactl.
    std::string path = stubs.path().string() + ":" + std::getenv("PATH");
    RunningService svc({}, {{"PATH", path}});

    std::vector<std::future<HttpResponse>> answers;
    // Fifty requests at once, all made while the stub is still sleeping.
    for (int i = 0; i < 50; ++i)
        answers.push_back(std::async(std::launch::async, [&] { return http_get(svc.port, "/api/devices"); }));
    std::string first;
    for (auto& a : answers) {
        auto res = a.get();
        EXPECT_EQ(res.status, 200u);
        // The first answer becomes the reference that every other answer must match.
        if (first.empty())
            first = res.body;
        EXPECT_EQ(res.body, first);
    }
    EXPECT_NE(first.find("Acme Mic"), std::string::npos) << first;
    auto log = read_file(calls);
    // Exactly one probe, made of three pactl calls in this order, served all fifty requests.
    EXPECT_EQ(log, "pactl info\npactl list short sources\npactl list short sinks\n");

    // Reused for 2 s, then probed again.
    http_get(svc.port, "/api/devices");
    // Within 2 s the cached result is reused and the stub is not called again.
    EXPECT_EQ(read_file(calls), log);
    std::this_thread::sleep_for(2100ms);
    http_get(svc.port, "/api/devices");
    // After 2.1 s a second probe appends the same three calls.
    EXPECT_EQ(read_file(calls), log + log);
}

} // namespace
