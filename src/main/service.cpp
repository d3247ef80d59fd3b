#include "main/service.hpp"

#include "main/logging.hpp"

#include "pipeline/controller.hpp"
#include "stats/link.hpp"
#include "stats/stats.hpp"
#include "web/app_state.hpp"
#include "web/server.hpp"

#include <memory>

namespace corvane::service {

void run(boost::asio::io_context& io, config::AoipConfig loaded, std::uint16_t web_port) {
    web::AppState app{
        std::make_shared<config::SharedConfig>(std::move(loaded)),
        std::make_shared<stats::SharedStats>(),
        std::make_shared<web::PipelineSlot>(),
        std::make_shared<stats::SharedLink>(),
    };

    bool autostart = false;
    {
        std::lock_guard lock(app.shared_config->mutex);
        autostart = app.shared_config->value.autostart;
    }
    if (autostart) {
        logging::get(logging::kMainTarget)->info("Autostart activado — iniciando pipeline...");
        // This controller works on shared_config itself, so each of its starts reads the
        // settings current at that moment.
        if (auto handle = pipeline::launch(app.shared_config, app.shared_stats)) {
            handle->send(pipeline::Cmd::Start);
            std::lock_guard lock(app.pipeline_slot->mutex);
            app.pipeline_slot->handle = std::move(*handle);
        } else {
            // Without the controller thread the console still comes up; the operator can start
            // from there.
            logging::get(logging::kMainTarget)->error("{}", handle.error());
        }
    }

    web::serve(io, std::move(app), web_port);
}

} // namespace corvane::service
