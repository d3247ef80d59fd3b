/*
 * Handles the console password endpoints and builds the reply texts that the server shares with
 * them: reading the stored credential, saying whether one is required, verifying a candidate and
 * replacing the credential. Handlers that verify copy the credential out under the settings mutex
 * and compare without it, so a slow check never holds the settings. A new password is hashed
 * before the lock is taken and written to the settings file before memory changes. The server
 * calls store_new_password itself once it has checked the old password on its own.
 */
#include "common/text.hpp"
#include "config/store.hpp"
#include "web/api/api.hpp"
#include "web/api/credentials.hpp"

#include <boost/json/object.hpp>

#include <mutex>

namespace corvane::web::api {
namespace {

constexpr std::string_view kWrongOld = "Contraseña actual incorrecta";
constexpr std::string_view kRequired = "Se requiere la contraseña de la consola";
constexpr std::string_view kHashFailed = "No se pudo proteger la contraseña";
constexpr std::string_view kLimited =
    "Demasiados intentos fallidos; espere antes de volver a probar";
constexpr std::string_view kBusy = "Servicio ocupado; vuelva a intentarlo";

// Copied under the lock so that the caller verifies against a fixed value while another writer may
// replace the stored one.
std::string copy_credential(const AppState& app) {
    std::lock_guard lock(app.shared_config->mutex);
    return app.shared_config->value.admin_password;
}

Reply json_reply(std::string body) {
    return Reply{200, "application/json", std::move(body)};
}

} // namespace

// Gives the empty text when the body is not an object, lacks the key or holds a non-string there,
// so `{"password":5}` reads like an empty password.
std::string member_text(const boost::json::value& body, std::string_view key) {
    if (const auto* obj = body.if_object())
        if (const auto* v = obj->if_contains(key))
            if (const auto* s = v->if_string())
                return std::string(s->data(), s->size());
    return {};
}

std::string stored_credential(const AppState& app) {
    return copy_credential(app);
}

Reply password_refusal() {
    return error_reply(kRequired, 403);
}

Reply verification_reply(bool ok) {
    return json_reply(ok ? R"({"ok":true})" : R"({"ok":false})");
}

Reply wrong_old_password() {
    return error_reply(kWrongOld);
}

Reply limited_reply(unsigned retry_after_secs) {
    auto reply = error_reply(kLimited, 429);
    reply.retry_after = retry_after_secs;
    return reply;
}

Reply busy_reply() {
    auto reply = error_reply(kBusy, 503);
    reply.retry_after = 1;
    return reply;
}

Reply auth_info(const AppState& app) {
    bool open = false;
    {
        std::lock_guard lock(app.shared_config->mutex);
        open = app.shared_config->value.admin_password.empty();
    }
    return json_reply(open ? R"({"required":false})" : R"({"required":true})");
}

Reply verify_password(const AppState& app, const boost::json::value& body) {
    auto stored = copy_credential(app);
    // An empty stored credential means no password is set, and any candidate is accepted.
    if (stored.empty())
        return json_reply(R"({"ok":true})");
    return verification_reply(verify_credential(member_text(body, "password"), stored));
}

Reply set_password(const AppState& app, const boost::json::value& body) {
    auto stored = copy_credential(app);
    // With no stored credential the old password is not asked for.
    if (!stored.empty() && !verify_credential(member_text(body, "old"), stored))
        return error_reply(kWrongOld);
    return store_new_password(app, body);
}

Reply store_new_password(const AppState& app, const boost::json::value& body) {
    // Trimmed first: an empty or all-space new password leaves `credential` empty, which removes
    // the password and opens the console.
    auto new_password = std::string(common::trim_unicode(member_text(body, "new")));
    // Hashing is slow on purpose: done before the settings are locked.
    std::string credential;
    if (!new_password.empty()) {
        auto record = hash_password(new_password);
        if (!record)
            return error_reply(kHashFailed);
        credential = std::move(*record);
    }

    // The new credential takes effect only once it is on disk: a failed save changes nothing.
    std::expected<void, std::string> saved;
    {
        std::lock_guard lock(app.shared_config->mutex);
        // The whole settings are copied so that the save writes the current values with only the
        // credential changed.
        auto next = app.shared_config->value;
        next.admin_password = credential;
        saved = config::save(next);
        if (saved)
            app.shared_config->value.admin_password = std::move(credential);
    }
    if (!saved)
        return error_reply(saved.error());
    return ok_reply();
}

// An empty result lets the request through; a missing or undecodable Authorization header is
// refused like a wrong password.
std::optional<Reply> check_password(const AppState& app, std::string_view authorization) {
    auto stored = copy_credential(app);
    if (stored.empty())
        return std::nullopt;
    auto candidate = basic_password(authorization);
    if (candidate && verify_credential(*candidate, stored))
        return std::nullopt;
    return error_reply(kRequired, 403);
}

std::string carry_over_password(const std::string& stored) {
    // An already hashed credential passes unchanged; only a plain stored one is turned into a
    // hash.
    if (credential_form(stored) != CredentialForm::Plain)
        return stored;
    // Should hashing fail, the plain form stays: the password must keep working.
    return hash_password(stored).value_or(stored);
}

} // namespace corvane::web::api
