/*
 * Tests the credential functions and the password handlers. The functions hash to Argon2id
 * records, recognise and verify each stored form, and read the password from a Basic authorization
 * header. The set, verify, info and check handlers work on an AppState whose settings file lives
 * under a temporary HOME. Hashing is slow, so record_of keeps one record per password for the
 * whole run. Handler tests read the credential both from shared_config in memory and from the
 * saved settings file, to show that the two agree.
 */
#include "temp_home.hpp"
#include "web/api/api.hpp"
#include "web/api/credentials.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <map>

namespace api = corvane::web::api;
namespace json = boost::json;
using api::CredentialForm;

namespace {

// Encodes with libsodium's original alphabet and padding, the same form a Basic header must use.
std::string b64(std::string_view s) {
    std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()),
                      s.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the terminating NUL
    return out;
}

// Builds a header value from a user:password pair; the tests vary the part before the colon.
std::string basic(std::string_view user_pass) {
    return "Basic " + b64(user_pass);
}

// Hashing costs a tenth of a second: one record per password for the whole
// program.
const std::string& record_of(const std::string& password) {
    // Keyed by password, where an empty mapped string marks an entry not yet hashed; value()
    // throws if hashing failed.
    static std::map<std::string, std::string> records;
    auto& r = records[password];
    if (r.empty())
        r = api::hash_password(password).value();
    return r;
}

} // namespace

TEST(LegacyDigest, CheckVectors) {
    EXPECT_EQ(api::legacy_digest("secret"), "bcd78d04e70b7b1f");
    EXPECT_EQ(api::legacy_digest("pw2"), "ec0c4a25a1c398c");
}

// Two hashes of the same password differ because each gets its own salt; the record starts with
// the Argon2id parameters and never contains the password.
TEST(HashRecord, FreshArgon2idRecordWithItsOwnSalt) {
    auto a = api::hash_password("same").value();
    auto b = api::hash_password("same").value();
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << a;
    EXPECT_EQ(api::credential_form(a), CredentialForm::HashRecord);
    EXPECT_EQ(a.find("same"), std::string::npos);
}

TEST(Verification, EveryStoredForm) {
    // Builds an Argon2i record in libsodium's string format, with opslimit 3 and 8 MiB of memory
    // (8u << 20 bytes), to show that a record made with another variant and other costs still
    // verifies.
    std::string argon2i(crypto_pwhash_STRBYTES, '\0');
    ASSERT_EQ(crypto_pwhash_str_alg(argon2i.data(), "old tool", 8, 3, 8u << 20,
                                    crypto_pwhash_ALG_ARGON2I13),
              0);
    // The library writes a NUL-terminated string into a buffer of fixed crypto_pwhash_STRBYTES
    // size, so the string is cut at the first NUL.
    argon2i.resize(argon2i.find('\0'));
    const std::string& rec = record_of("s3cret pass");
    // Looks like a record, but its salt is too short to be one of ours: a plain
    // password.
    const std::string fake = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaGhhc2hoYXNoaGFzaA";

    // An empty stored value means no protection and accepts every candidate, and comparison is
    // exact and case-sensitive in every form. In these cases every 16-byte value is classed as a
    // digest, even in upper case or with a trailing space, while 15 bytes is plain. A digest
    // matches only when the candidate's digest has exactly the same text.
    struct Case {
        std::string stored, candidate;
        bool ok;
        CredentialForm form;
    } cases[] = {
        {"", "", true, CredentialForm::None},
        {"", "anything", true, CredentialForm::None},
        {rec, "s3cret pass", true, CredentialForm::HashRecord},
        {rec, " s3cret pass", false, CredentialForm::HashRecord}, // candidates are not trimmed
        {rec, "S3cret pass", false, CredentialForm::HashRecord},
        {rec, "", false, CredentialForm::HashRecord},
        {rec, rec, false, CredentialForm::HashRecord},
        {argon2i, "old tool", true, CredentialForm::HashRecord},
        {argon2i, "old tool ", false, CredentialForm::HashRecord},
        {"bcd78d04e70b7b1f", "secret", true, CredentialForm::Digest},
        {"bcd78d04e70b7b1f", "bcd78d04e70b7b1f", false, CredentialForm::Digest},
        {"BCF474386C90CAA3", "secret", false, CredentialForm::Digest},
        {"0ecc75b54004a681", "pw2", false, CredentialForm::Digest}, // no leading zeros
        {"ec0c4a25a1c398c ", "pw2", false, CredentialForm::Digest},
        {"ec0c4a25a1c398c", "pw2", false, CredentialForm::Plain}, // 15 bytes: a plain password
        {"ec0c4a25a1c398c", "ec0c4a25a1c398c", true, CredentialForm::Plain},
        {"hunter2", "hunter2", true, CredentialForm::Plain},
        {"hunter2", "hunter", false, CredentialForm::Plain},
        {"hunter2", "hunter22", false, CredentialForm::Plain},
        {"hunter2", "Hunter2", false, CredentialForm::Plain},
        {"contraseña", "contraseña", true, CredentialForm::Plain},
        {fake, fake, true, CredentialForm::Plain},
        {"$scrypt$ln=15,r=8,p=1$c2FsdHNhbHRzYWx0c2FsdA$aGFzaA", "x", false, CredentialForm::Plain},
    };
    // Form and verification are checked separately, so a case can have the right form while its
    // candidate fails.
    for (const auto& c : cases) {
        EXPECT_EQ(api::credential_form(c.stored), c.form) << c.stored;
        EXPECT_EQ(api::verify_credential(c.candidate, c.stored), c.ok)
            << "stored " << c.stored << ", candidate " << c.candidate;
    }
}

// The password is everything after the first colon, so it may hold colons or be empty. The scheme
// name matches in any case, but exactly one space, padded standard Base64 and nothing after it are
// required.
TEST(BasicCredentials, PasswordAfterTheFirstColon) {
    struct Case {
        std::string header;
        std::optional<std::string> password;
    } cases[] = {
        {basic(":pw"), "pw"},
        {basic("admin:pw"), "pw"},
        {basic(":a:b:c"), "a:b:c"},
        {basic("user:"), ""},
        {basic(":contraseña"), "contraseña"},
        {"basic " + b64(":pw"), "pw"},
        {basic("nocolon"), std::nullopt},
        {"Basic ", std::nullopt},
        {"Basic", std::nullopt},
        {"", std::nullopt},
        {"Basic  " + b64(":pw"), std::nullopt},
        {"Basic OnA", std::nullopt},   // padding missing
        {"Basic OnB3!", std::nullopt}, // not Base64
        {"Basic OnB3 ", std::nullopt}, // trailing space
        {"Basic Ol9-", std::nullopt},  // URL-safe alphabet
        {"Bearer " + b64(":pw"), std::nullopt},
        {"Digest " + b64(":pw"), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(api::basic_password(c.header), c.password) << c.header;
}

// Handlers against an AppState of their own and a temporary HOME for the
// settings file.
class PasswordHandlers : public ::testing::Test {
  protected:
    // Gives each test its own config and stats stores, so no test sees another's credential.
    PasswordHandlers() {
        app_.shared_config = std::make_shared<corvane::config::SharedConfig>();
        app_.shared_stats = std::make_shared<corvane::stats::SharedStats>();
    }

    // Reads through copy(), while store writes value directly without going through the handlers
    // or the settings file.
    std::string stored() { return app_.shared_config->copy().admin_password; }
    void store(std::string credential) {
        app_.shared_config->value.admin_password = std::move(credential);
    }

    // Reads admin_password from the settings file under the temporary HOME.
    std::string saved_credential() {
        auto text = corvane::test::read_file(home_.settings_path());
        return std::string(json::parse(text).at("admin_password").as_string());
    }

    // Handlers take parsed JSON, and these helpers return only the reply body.
    std::string set(std::string_view body) {
        return api::set_password(app_, json::parse(body)).body;
    }
    std::string verify(std::string_view body) {
        return api::verify_password(app_, json::parse(body)).body;
    }
    std::string required() { return api::auth_info(app_).body; }

    // Members are built in declaration order, so home_ exists before home_env_ points HOME at it,
    // and app_ comes last.
    corvane::test::TempHome home_;
    corvane::test::ScopedEnv home_env_{"HOME", home_.path().string()};
    corvane::web::AppState app_;
};

// The stored credential goes from open, to protected, to changed, and back to open; set and verify
// replies are compared as fixed JSON strings.
TEST_F(PasswordHandlers, LifeCycle) {
    const std::string ok = R"({"ok":true})";
    const std::string denied = R"({"ok":false})";
    const std::string wrong_old = R"({"error":"Contraseña actual incorrecta","ok":false})";

    // Open: everything verifies, old is not looked at.
    EXPECT_EQ(required(), R"({"required":false})");
    EXPECT_EQ(verify("{}"), ok);
    EXPECT_EQ(verify("[1,2]"), ok);
    // The new password is trimmed before hashing, including the ideographic space U+3000; while
    // open, old is ignored.
    EXPECT_EQ(set(R"({"old":"whatever","new":"  primera clave\u3000"})"), ok);

    // The trimmed password is stored as a hash record, in memory and in the file.
    EXPECT_EQ(required(), R"({"required":true})");
    EXPECT_EQ(api::credential_form(stored()), CredentialForm::HashRecord);
    EXPECT_EQ(saved_credential(), stored());
    EXPECT_EQ(verify(R"({"password":"primera clave"})"), ok);
    // Candidates to verify are not trimmed, and a password that is not a string, is missing, or
    // sits in a body that is not an object is refused.
    for (auto body : {R"({"password":"  primera clave\u3000"})", R"({"password":1})", "{}",
                      R"("primera clave")", R"({"password":null})"})
        EXPECT_EQ(verify(body), denied) << body;

    // A wrong or missing old password changes nothing.
    const auto before = stored();
    EXPECT_EQ(set(R"({"old":"nope","new":"x"})"), wrong_old);
    // A missing old counts as wrong, and old passwords are not trimmed either.
    EXPECT_EQ(set(R"({"new":"x"})"), wrong_old);
    EXPECT_EQ(set(R"({"old":" primera clave","new":"x"})"), wrong_old);
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(saved_credential(), before);

    // A colon inside the password is kept as part of it.
    EXPECT_EQ(set(R"({"old":"primera clave","new":"a:b"})"), ok);
    EXPECT_EQ(verify(R"({"password":"a:b"})"), ok);
    EXPECT_EQ(verify(R"({"password":"primera clave"})"), denied);

    // An empty (or blank) new password removes the protection.
    EXPECT_EQ(set(R"({"old":"a:b","new":" \t "})"), ok);
    EXPECT_EQ(required(), R"({"required":false})");
    EXPECT_EQ(stored(), "");
    EXPECT_EQ(saved_credential(), "");
}

// A password that could not be saved is not in force either: the reply says "failed" and the
// service goes on as before.
TEST_F(PasswordHandlers, UnwritableSettingsChangeNothing) {
    // A file where the settings directory should be: the store cannot create it,
    // even as root.
    std::ofstream(home_.path() / ".config") << "not a directory";
    // Runs once open and once with a record of vieja, so a failed save must leave either state as
    // it was.
    for (std::string before : {std::string(), record_of("vieja")}) {
        store(before);
        auto reply = api::set_password(app_, json::parse(R"({"old":"vieja","new":"pw"})"));
        auto body = json::parse(reply.body).as_object();
        // The failure is reported in the body, with status 200 and exactly the two keys ok and
        // error.
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(body.at("ok"), false);
        EXPECT_FALSE(body.at("error").as_string().empty());
        EXPECT_EQ(body.size(), 2u);
        EXPECT_EQ(stored(), before);
        // While open, any candidate verifies, so the check on before only asks whether pw now
        // matches a stored record.
        EXPECT_FALSE(api::verify_credential("pw", stored()) && !before.empty());
    }
    // The last round left the record in place, so a password is still required.
    EXPECT_EQ(api::auth_info(app_).body, R"({"required":true})");
}

// check_password returns nothing to let a request through, and a reply to refuse it.
TEST_F(PasswordHandlers, GuardedRoutesCheckBasicCredentials) {
    for (auto header : {"", "Basic !!", "Bearer x"})
        EXPECT_EQ(api::check_password(app_, header), std::nullopt) << "open: " << header;

    // The same rules hold for a hash record and for a plain stored password, and any user name
    // before the first colon is ignored.
    for (std::string credential : {record_of("a:b c"), std::string("a:b c")}) {
        store(credential);
        for (auto header : {basic(":a:b c"), basic("operator:a:b c")})
            EXPECT_EQ(api::check_password(app_, header), std::nullopt) << header;
        // Refused here: no header, a password cut short, a Basic pair that splits at its first
        // colon into user a and the wrong password b c, a trailing space, another scheme, and raw
        // text that is not Base64.
        for (auto header : {std::string(), basic(":a:b"), basic("a:b c"), basic(":a:b c "),
                            "Bearer " + b64(":a:b c"), std::string("Basic a:b c")}) {
            auto refusal = api::check_password(app_, header);
            ASSERT_TRUE(refusal) << header;
            EXPECT_EQ(refusal->status, 403u);
            EXPECT_EQ(refusal->content_type, "application/json");
            auto body = json::parse(refusal->body).as_object();
            EXPECT_EQ(body.at("ok"), false);
            // The refusal never echoes the credential back.
            EXPECT_EQ(refusal->body.find("a:b"), std::string::npos);
        }
    }
    // A stored digest accepts the password it was made from and refuses the digest text itself.
    store("bcd78d04e70b7b1f");
    EXPECT_EQ(api::check_password(app_, basic(":secret")), std::nullopt);
    EXPECT_TRUE(api::check_password(app_, basic(":bcd78d04e70b7b1f")));
}

// Only a plain stored password is rehashed into a record; empty, digest and record values come
// back unchanged.
TEST(CarryOver, OnlyThePlainFormIsUpgraded) {
    auto upgraded = api::carry_over_password("plain pw");
    EXPECT_EQ(api::credential_form(upgraded), CredentialForm::HashRecord);
    EXPECT_TRUE(api::verify_credential("plain pw", upgraded));
    EXPECT_FALSE(api::verify_credential("plain pw ", upgraded));

    const auto& rec = record_of("s3cret pass");
    for (const std::string& kept : {std::string(), std::string("bcd78d04e70b7b1f"), rec})
        EXPECT_EQ(api::carry_over_password(kept), kept);
}
