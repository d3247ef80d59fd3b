// The console password's life cycle against the real binary on a loopback port.
#include "http_client.hpp"
#include "web_service.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace json = boost::json;
using corvane::test::basic_auth;
using corvane::test::Headers;
using corvane::test::HttpResponse;
using corvane::test::RunningService;

namespace {

// Compared as whole strings, so key order and spacing in the answer matter.
const std::string kOk = R"({"ok":true})";
const std::string kDenied = R"({"ok":false})";

// The service on loopback settings, optionally holding a stored credential from its file.
struct Service : RunningService {
    // With a password, the settings file starts with admin_password holding it verbatim, which
    // lets a test load a credential in any stored form.
    explicit Service(std::optional<std::string> admin_password = std::nullopt)
        : RunningService(admin_password ? json::object{{"admin_password", *admin_password}}
                                        : json::object{}) {}

    // The Authorization header is added only when given, so the default call is a request without
    // credentials.
    HttpResponse post(const std::string& path, const std::string& body,
                      std::optional<std::string> authorization = std::nullopt) {
        Headers headers;
        if (authorization)
            headers.emplace_back("Authorization", *authorization);
        return corvane::test::http_post_json(port, path, body, headers);
    }
    std::string required() { return corvane::test::http_get(port, "/api/auth").body; }
    // The password goes through the JSON serializer, so quotes, backslashes and non-ASCII
    // characters reach the service correctly encoded.
    std::string verify(const std::string& password) {
        return post("/api/auth", json::serialize(json::object{{"password", password}})).body;
    }
    // Reads the settings file itself, not the API; at() and as_string() throw if the key is
    // missing or is not a string.
    std::string stored_credential() const {
        return std::string(json::parse(settings_text()).at("admin_password").as_string());
    }
    // The current settings with the credential blanked: a body for /api/config or /api/apply that
    // brings no credential of its own.
    std::string settings_body() const {
        auto settings = json::parse(settings_text()).as_object();
        settings["admin_password"] = "";
        return json::serialize(settings);
    }
};

// A refusal is 403 with a JSON body of exactly two keys, ok false and an error string, and has no
// WWW-Authenticate header.
void expect_refused(const HttpResponse& r, const std::string& what) {
    EXPECT_EQ(r.status, 403u) << what;
    EXPECT_EQ(r.header("content-type"), "application/json") << what;
    EXPECT_EQ(r.header("www-authenticate"), std::nullopt) << what;
    auto body = json::parse(r.body).as_object();
    EXPECT_EQ(body.at("ok"), false) << what;
    EXPECT_TRUE(body.at("error").is_string()) << what;
    EXPECT_EQ(body.size(), 2u) << what;
}

} // namespace

TEST(PasswordService, SetRequireChangeAndRemove) {
    Service svc;
    EXPECT_EQ(svc.required(), R"({"required":false})");
    EXPECT_EQ(svc.post("/api/auth", "{}").body, kOk);
    EXPECT_EQ(svc.post("/api/stop", "").body, kOk);

    // The new password is trimmed and stored as a hash record, never in clear.
    EXPECT_EQ(svc.post("/api/password", R"({"old":"","new":"  a:b c\u2003"})").body, kOk);
    EXPECT_EQ(svc.required(), R"({"required":true})");
    const auto record = svc.stored_credential();
    EXPECT_TRUE(record.starts_with("$argon2id$")) << record;
    EXPECT_EQ(svc.settings_text().find("a:b c"), std::string::npos);
    EXPECT_EQ(svc.verify("a:b c"), kOk);
    EXPECT_EQ(svc.verify("  a:b c"), kDenied);
    EXPECT_EQ(svc.post("/api/auth", R"({"password":7})").body, kDenied);

    // Guarded routes want the password after the first colon, whatever the user-id.
    EXPECT_EQ(svc.post("/api/stop", "", basic_auth("", "a:b c")).body, kOk);
    EXPECT_EQ(svc.post("/api/stop", "", basic_auth("operator", "a:b c")).body, kOk);
    // These must all be refused: a wrong password, one with a leading space, the header for user
    // "a" with password "b c" (the same text split at another colon), an unencoded token, and the
    // right token under the Bearer scheme.
    for (const std::string& header :
         {basic_auth("", "a:b"), basic_auth("", " a:b c"), basic_auth("a", "b c"),
          std::string("Basic a:b c"), "Bearer " + basic_auth("", "a:b c").substr(6)})
        expect_refused(svc.post("/api/stop", "", header), "stop with '" + header + "'");
    expect_refused(svc.post("/api/stop", ""), "stop without credentials");
    expect_refused(svc.post("/api/start", ""), "start without credentials");
    // A refused write must leave the settings file exactly as it was.
    const auto before = svc.settings_text();
    expect_refused(svc.post("/api/config", svc.settings_body()), "config without credentials");
    expect_refused(svc.post("/api/apply", svc.settings_body()), "apply without credentials");
    EXPECT_EQ(svc.settings_text(), before);
    EXPECT_EQ(corvane::test::http_get(svc.port, "/api/config").status, 200u);

    // Five failed checks from this address so far: more from here would be answered 429 (the
    // limit per address), so these come from another one.
    auto from_elsewhere = [&](const std::string& body) {
        return corvane::test::http_request(svc.port, "POST", "/api/password", body,
                                           {{"Content-Type", "application/json"}},
                                           std::chrono::seconds(10), "127.0.0.5");
    };
    EXPECT_EQ(from_elsewhere(R"({"old":"wrong","new":"x"})").body,
              R"({"error":"Contraseña actual incorrecta","ok":false})");
    // A missing old password is refused like a wrong one, and the stored record stays the same.
    EXPECT_EQ(from_elsewhere(R"({"new":"x"})").body,
              R"({"error":"Contraseña actual incorrecta","ok":false})");
    EXPECT_EQ(svc.stored_credential(), record);

    // A settings write keeps the record as it is, and so does a body that brings its own.
    auto body = json::parse(svc.settings_body()).as_object();
    // The credential that the body brings is ignored; the stored record stays as it was.
    body["admin_password"] = "sneaky";
    EXPECT_EQ(svc.post("/api/config", json::serialize(body), basic_auth("", "a:b c")).body, kOk);
    EXPECT_EQ(svc.stored_credential(), record);

    // Setting an empty new password with the right old one removes it, and guarded routes work
    // without credentials again.
    EXPECT_EQ(svc.post("/api/password", R"({"old":"a:b c","new":""})").body, kOk);
    EXPECT_EQ(svc.required(), R"({"required":false})");
    EXPECT_EQ(svc.stored_credential(), "");
    EXPECT_EQ(svc.post("/api/stop", "").body, kOk);
}

// The stored value itself is not accepted as a password; the test expects "secret" to pass the
// check against it.
TEST(PasswordService, EarlierDigestFormFromTheSettingsFile) {
    Service svc("bcd78d04e70b7b1f");
    EXPECT_EQ(svc.required(), R"({"required":true})");
    EXPECT_EQ(svc.verify("secret"), kOk);
    EXPECT_EQ(svc.verify("bcd78d04e70b7b1f"), kDenied);
    expect_refused(svc.post("/api/stop", "", basic_auth("", "bcd78d04e70b7b1f")), "the digest");
    // Carried over unchanged by a settings write, until the password is next set.
    EXPECT_EQ(svc.post("/api/config", svc.settings_body(), basic_auth("", "secret")).body, kOk);
    EXPECT_EQ(svc.stored_credential(), "bcd78d04e70b7b1f");
    // Setting the same password again is enough to replace the stored form with an argon2id
    // record.
    EXPECT_EQ(svc.post("/api/password", R"({"old":"secret","new":"secret"})").body, kOk);
    EXPECT_TRUE(svc.stored_credential().starts_with("$argon2id$"));
    EXPECT_EQ(svc.verify("secret"), kOk);
}

TEST(PasswordService, PlainFormIsUpgradedByTheNextSettingsWrite) {
    // A stored plain value is compared verbatim, inner space included; "hunter2" alone is denied.
    Service svc("hunter2 clear");
    EXPECT_EQ(svc.verify("hunter2 clear"), kOk);
    EXPECT_EQ(svc.verify("hunter2"), kDenied);
    // A refused write does not upgrade the stored form.
    expect_refused(svc.post("/api/config", svc.settings_body()), "config without credentials");
    EXPECT_EQ(svc.stored_credential(), "hunter2 clear");

    EXPECT_EQ(svc.post("/api/config", svc.settings_body(), basic_auth("", "hunter2 clear")).body,
              kOk);
    const auto record = svc.stored_credential();
    EXPECT_TRUE(record.starts_with("$argon2id$")) << record;
    EXPECT_EQ(svc.settings_text().find("hunter2"), std::string::npos);
    EXPECT_EQ(svc.verify("hunter2 clear"), kOk);
    EXPECT_EQ(svc.post("/api/stop", "", basic_auth("", "hunter2 clear")).body, kOk);
    // Reading the settings back through the API shows the credential as an empty string, never the
    // stored record.
    EXPECT_NE(corvane::test::http_get(svc.port, "/api/config").body.find(R"("admin_password":"")"),
              std::string::npos);
}
