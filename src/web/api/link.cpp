#include "web/api/api.hpp"

namespace corvane::web::api {
namespace {

struct Reading {
    stats::Link link;
    std::chrono::seconds uptime{0};
};

// One copy under the lock; the text is built after it is released.
Reading read(const AppState& app) {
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

} // namespace corvane::web::api
