// start_pipeline, stop_pipeline and apply_pipeline: commands to the engine.
#include "web/api/api.hpp"
#include "web/api/store_settings.hpp"

#include <utility>

namespace corvane::web::api {

namespace {
// Each command carries the settings it acts on, copied when it is sent.
void send(const AppState& app, pipeline::Cmd cmd, config::AoipConfig settings = {}) {
    if (app.engine)
        app.engine->send(cmd, std::move(settings));
}
} // namespace

Reply start_pipeline(const AppState& app) {
    send(app, pipeline::Cmd::Start, app.shared_config->copy());
    return ok_reply();
}

Reply stop_pipeline(const AppState& app) {
    send(app, pipeline::Cmd::Stop);
    return ok_reply();
}

std::variant<Reply, config::AoipConfig> apply_begin(const AppState& app, std::string_view body) {
    auto stored = parse_and_store(app, body);
    if (!stored)
        return std::move(stored.error());
    // Stop and start go out together, so that no command sent meanwhile can come between them.
    send(app, pipeline::Cmd::Stop);
    send(app, pipeline::Cmd::Start, *stored);
    return std::move(*stored);
}

Reply apply_finish(const AppState&, config::AoipConfig) { return ok_reply(); }

} // namespace corvane::web::api
