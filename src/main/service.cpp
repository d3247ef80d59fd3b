#include "main/service.hpp"

#include "common/logging.hpp"

#include "pipeline/engine.hpp"
#include "stats/link.hpp"
#include "stats/stats.hpp"
#include "web/app_state.hpp"
#include "web/server.hpp"

#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace corvane::service {
namespace {

// Time the engine gets to bring both directions to the null state before the process ends.
constexpr auto kShutdownLimit = std::chrono::milliseconds(1500);

sem_t shutdown_requested;
std::atomic<int> signals_seen{0};

// Only async-signal-safe calls here: the first signal wakes the shutdown thread, a second one
// ends the process at once.
void on_signal(int signo) {
    if (signals_seen.fetch_add(1) == 0) {
        sem_post(&shutdown_requested);
        return;
    }
    _exit(128 + signo);
}

// SIGINT and SIGTERM (what `systemctl --user stop` sends) stop both directions, so that the
// sound server's streams are closed and the peers see the link end, then end the process with
// status 0.
void handle_termination(pipeline::EnginePtr engine) {
    sem_init(&shutdown_requested, 0, 0);
    std::thread([engine = std::move(engine)] {
        while (sem_wait(&shutdown_requested) != 0) {
        }
        logging::get(logging::kMainTarget)->info("Señal de terminación — deteniendo pipelines...");
        if (engine) {
            engine->send(pipeline::Cmd::Stop);
            engine->settle(kShutdownLimit);
        }
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(0);
    }).detach();
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

} // namespace

void run(boost::asio::io_context& io, config::AoipConfig loaded, std::uint16_t web_port) {
    auto stats = std::make_shared<stats::SharedStats>();
    auto link = std::make_shared<stats::SharedLink>();
    auto engine = pipeline::Engine::create(stats, link);
    if (!engine) {
        // Without the engine the console still comes up; commands then go nowhere.
        logging::get(logging::kMainTarget)->error("{}", engine.error());
    }
    web::AppState app{
        std::make_shared<config::SharedConfig>(std::move(loaded)),
        std::move(stats),
        engine ? *engine : nullptr,
        std::move(link),
    };
    handle_termination(app.engine);

    auto startup = app.shared_config->copy();
    if (startup.autostart) {
        logging::get(logging::kMainTarget)->info("Autostart activado — iniciando pipeline...");
        if (app.engine)
            app.engine->send(pipeline::Cmd::Start, std::move(startup));
    }

    web::serve(io, std::move(app), web_port);
}

} // namespace corvane::service
