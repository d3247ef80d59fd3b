/*
 * Serves the measured link figures as JSON or as metrics text, and the latency that a posted set
 * of settings would give. Both figure routes take one snapshot through `read` and then format it
 * without holding the lock.
 */
#include "web/api/api.hpp"

#include "config/config.hpp"
#include "pipeline/delay.hpp"

namespace corvane::web::api {
namespace {

struct Reading {
    stats::Link link;
    std::chrono::seconds uptime{0};
};

// One copy under the lock; the text is built after it is released.
Reading read(const AppState& app) {
    // Without a shared link object the default Reading is formatted: zero figures and zero uptime.
    if (!app.shared_link)
        return {};
    return {app.shared_link->copy(), app.shared_link->uptime()};
}

} // namespace

Reply get_link(const AppState& app) {
    auto r = read(app);
    return Reply{200, "application/json", stats::to_json(r.link, r.uptime)};
}

Reply get_metrics(const AppState& app) {
    auto r = read(app);
    return Reply{200, std::string(stats::kMetricsContentType),
                 stats::to_metrics(r.link, r.uptime, CORVANE_VERSION)};
}

Reply expected_latency(std::string_view body) {
    auto parsed = config::from_json(body);
    if (!parsed)
        return error_reply("JSON inválido: " + parsed.error());
    auto parts = pipeline::delay::to_json(pipeline::delay::expected(*parsed));
    // The delay JSON's opening brace is dropped and `{"ok":true,` put in its place, so a text
    // `{"a":1}` becomes `{"ok":true,"a":1}`; the delay text must therefore be an object starting
    // with `{`.
    return Reply{200, "application/json", R"({"ok":true,)" + parts.substr(1)};
}

} // namespace corvane::web::api
