// start_pipeline, stop_pipeline and apply_pipeline: commands to the pipeline controllers.
#include "web/api/api.hpp"
#include "web/api/store_settings.hpp"

#include <memory>
#include <utility>

namespace corvane::web::api {

namespace {
// Launches a controller on a private copy of `settings` and tells it to start; the handle goes
// into the slot (releasing the previous one) only after the start command was sent. A controller
// that cannot be launched leaves the slot as it was.
void launch_and_store(const AppState& app, config::AoipConfig settings) {
    auto own = std::make_shared<config::SharedConfig>(std::move(settings));
    auto handle = pipeline::launch(std::move(own), app.shared_stats);
    if (!handle)
        return;
    handle->send(pipeline::Cmd::Start);
    std::optional<pipeline::PipelineHandle> previous;
    {
        std::lock_guard lock(app.pipeline_slot->mutex);
        previous = std::exchange(app.pipeline_slot->handle, std::move(*handle));
    }
    // The previous handle is released here, outside the lock.
}

void send_stop(const AppState& app) {
    std::lock_guard lock(app.pipeline_slot->mutex);
    if (app.pipeline_slot->handle)
        app.pipeline_slot->handle->send(pipeline::Cmd::Stop);
}
} // namespace

Reply start_pipeline(const AppState& app) {
    launch_and_store(app, app.shared_config->copy());
    return ok_reply();
}

Reply stop_pipeline(const AppState& app) {
    send_stop(app);
    return ok_reply();
}

std::variant<Reply, config::AoipConfig> apply_begin(const AppState& app, std::string_view body) {
    auto stored = parse_and_store(app, body);
    if (!stored)
        return std::move(stored.error());
    send_stop(app);
    return std::move(*stored);
}

Reply apply_finish(const AppState& app, config::AoipConfig stored) {
    launch_and_store(app, std::move(stored));
    return ok_reply();
}

} // namespace corvane::web::api
