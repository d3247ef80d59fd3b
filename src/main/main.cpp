// corvane-aoip: run without an argument it is the service; with "start", "stop" or "status" it
// controls the service on this machine and exits.

#include "config/store.hpp"
#include "main/control.hpp"
#include "common/logging.hpp"
#include "main/service.hpp"
#include "pipeline/srt_refusals.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <glib.h>
#include <gst/gst.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <thread>

namespace {

// Ends the process at once with `code`. Worker threads are running the io_context and are never
// joined, so the process must not unwind static objects under them.
[[noreturn]] void finish(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

[[noreturn]] void fail_start(const std::string& message) {
    std::fputs((message + "\n").c_str(), stderr);
    finish(101);
}

// The asynchronous run time: one io_context, one worker thread per processor, kept busy by a work
// guard for the life of the process. Never destroyed.
boost::asio::io_context& start_runtime() {
    unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    try {
        auto* io = new boost::asio::io_context(static_cast<int>(workers));
        auto* guard = new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(
            io->get_executor());
        (void)guard;
        for (unsigned i = 0; i < workers; ++i)
            std::thread([io] { io->run(); }).detach();
        return *io;
    } catch (const std::exception& e) {
        fail_start(std::string("Failed building the Runtime: ") + e.what());
    }
}

[[noreturn]] void run_service(boost::asio::io_context& io) {
    corvane::logging::init();
    auto log = corvane::logging::get(corvane::logging::kMainTarget);

    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
        std::string reason = error && error->message ? error->message : "error desconocido";
        if (error)
            g_error_free(error);
        fail_start("No se pudo inicializar GStreamer: " + reason);
    }
    log->info("Corvane AoIP v{}", corvane::config::kVersion);
    corvane::pipeline::watch_srt_refusals();

    // Serves whatever GStreamer or GLib attaches to the default context, for the whole process.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    try {
        std::thread([loop] { g_main_loop_run(loop); }).detach();
    } catch (const std::exception& e) {
        fail_start(std::string("No se pudo iniciar el bucle principal de GLib: ") + e.what());
    }

    auto [cfg, problem] = corvane::config::load_report();
    const auto web_port = cfg.web_port;
    if (problem)
        log->warn("No se pudo leer la configuración de {}: {}; se usan los valores por defecto",
                  corvane::config::config_path().string(), *problem);
    else
        log->info("Configuración cargada desde {}", corvane::config::config_path().string());
    log->info("Iniciando servidor web en puerto {}", web_port);

    corvane::service::run(io, std::move(cfg), web_port);
}

} // namespace

int main(int argc, char** argv) {
    auto& io = start_runtime();

    if (argc < 2)
        run_service(io);

    std::string_view command = argv[1];
    if (command == "status")
        finish(corvane::control::status());
    if (command == "stop")
        finish(corvane::control::stop());
    if (command == "start")
        finish(corvane::control::start());

    std::fputs(("Subcomando desconocido: " + std::string(command) + "\n").c_str(), stderr);
    std::fputs("Uso: corvane-aoip [start|stop|status]\n", stderr);
    finish(1);
}
