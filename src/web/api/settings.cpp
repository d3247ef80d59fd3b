// get_config, post_config, get_stats: the settings and statistics as the console sees them.
#include "config/store.hpp"
#include "web/api/api.hpp"
#include "web/api/store_settings.hpp"

namespace corvane::web::api {

namespace {
// The passphrase a body leaves behind: absent (or null) keeps the stored one, the empty text
// removes it, any other text replaces it. The console never sees the stored one.
void merge_passphrase(std::optional<std::string>& posted,
                      const std::optional<std::string>& stored) {
    if (!posted)
        posted = stored;
    else if (posted->empty())
        posted.reset();
}

// Replaces `shared_config` by `parsed` after saving it, with the stored credential carried over
// (never the one of the body). The mutex is held across the save so that the credential cannot
// change in between and two writers of the file never interleave.
std::optional<Reply> store(const AppState& app, config::AoipConfig& parsed) {
    std::lock_guard lock(app.shared_config->mutex);
    parsed.admin_password = carry_over_password(app.shared_config->value.admin_password);
    merge_passphrase(parsed.network.passphrase, app.shared_config->value.network.passphrase);
    if (auto saved = config::save(parsed); !saved)
        return error_reply(saved.error());
    app.shared_config->value = parsed;
    return std::nullopt;
}
} // namespace

std::expected<config::AoipConfig, Reply> parse_and_store(const AppState& app,
                                                         std::string_view body) {
    auto parsed = config::from_json(body);
    if (!parsed)
        return std::unexpected(error_reply("JSON inválido: " + parsed.error()));
    if (auto failure = store(app, *parsed))
        return std::unexpected(std::move(*failure));
    return std::move(*parsed);
}

Reply get_config(const AppState& app) {
    return Reply{200, "application/json", config::to_json_public(app.shared_config->copy())};
}

Reply post_config(const AppState& app, std::string_view body) {
    auto stored = parse_and_store(app, body);
    return stored ? ok_reply() : std::move(stored.error());
}

Reply get_stats(const AppState& app) {
    auto copy = app.shared_stats->copy();
    return Reply{200, "application/json", stats::to_json(copy)};
}

} // namespace corvane::web::api
