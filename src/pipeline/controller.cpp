#include "pipeline/controller.hpp"

#include "pipeline/gst.hpp"
#include "pipeline/log.hpp"
#include "pipeline/running.hpp"
#include "pipeline/rx.hpp"
#include "pipeline/tx.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace corvane::pipeline {

namespace detail {

// Unbounded, first in first out, any number of senders and one receiver.
struct CommandQueue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Cmd> commands;
    bool closed = false;        // the handle is gone: nothing more will be sent
    bool receiver_gone = false; // the controller thread has ended (or never started)

    bool push(Cmd cmd) {
        {
            std::lock_guard lock(mutex);
            if (receiver_gone)
                return false;
            commands.push_back(cmd);
        }
        ready.notify_one();
        return true;
    }

    void close() {
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        ready.notify_one();
    }

    // The next command; nothing once the queue is closed and drained.
    std::optional<Cmd> take() {
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return !commands.empty() || closed; });
        if (commands.empty())
            return std::nullopt;
        Cmd cmd = commands.front();
        commands.pop_front();
        return cmd;
    }

    void leave() {
        std::lock_guard lock(mutex);
        receiver_gone = true;
        commands.clear();
    }
};

} // namespace detail

namespace {

void mark_stopped(stats::SharedStats& stats) {
    stats.write([](stats::Stats& s) { s.mark_stopped(); });
}

void handle_start(config::SharedConfig& config, const stats::SharedStatsPtr& stats) {
    auto cfg = config.copy();
    auto log = logger(kControllerTarget);
    std::expected<void, PipelineError> last;
    switch (cfg.mode) {
    case config::Mode::Tx:
        last = tx::start(cfg, stats);
        break;
    case config::Mode::Rx:
        last = rx::start(cfg, stats);
        break;
    case config::Mode::Both:
        if (auto sent = tx::start(cfg, stats); !sent)
            log->error("TX error: {}", sent.error().message);
        last = rx::start(cfg, stats);
        break;
    }
    if (!last) {
        log->error("Pipeline error: {}", last.error().message);
        mark_stopped(*stats);
    }
}

void handle(Cmd cmd, config::SharedConfig& config, const stats::SharedStatsPtr& stats) {
    switch (cmd) {
    case Cmd::Start:
        handle_start(config, stats);
        return;
    case Cmd::Stop:
        tx::stop();
        rx::stop();
        mark_stopped(*stats);
        return;
    }
}

// Runs a main loop on the controller's private context. While the controller owns the context
// the loop only waits for it; it ends when the controller quits it.
void start_loop_thread(GMainLoop* loop) {
    gst::LoopPtr ref(g_main_loop_ref(loop));
    if (!running::spawn([ref = std::move(ref)] { g_main_loop_run(ref.get()); }))
        return;
    // A quit that came before the run began would be lost, and the loop would then run for ever.
    while (!g_main_loop_is_running(loop))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void run_controller(std::shared_ptr<detail::CommandQueue> queue, config::SharedConfigPtr config,
                    stats::SharedStatsPtr stats) {
    gst::ContextPtr context(g_main_context_new());
    gst::LoopPtr loop(g_main_loop_new(context.get(), FALSE));
    // GStreamer objects built during a start see this context as the thread default.
    g_main_context_push_thread_default(context.get());
    start_loop_thread(loop.get());

    while (auto cmd = queue->take())
        handle(*cmd, *config, stats);
    queue->leave();

    g_main_context_pop_thread_default(context.get());
    g_main_loop_quit(loop.get());
}

} // namespace

PipelineHandle::PipelineHandle(std::shared_ptr<detail::CommandQueue> queue)
    : queue_(std::move(queue)) {}

PipelineHandle::PipelineHandle(PipelineHandle&& other) noexcept = default;

PipelineHandle& PipelineHandle::operator=(PipelineHandle&& other) noexcept {
    if (this != &other) {
        release();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

PipelineHandle::~PipelineHandle() { release(); }

bool PipelineHandle::send(Cmd cmd) { return queue_ && queue_->push(cmd); }

void PipelineHandle::release() {
    if (queue_) {
        queue_->close();
        queue_.reset();
    }
}

std::expected<PipelineHandle, std::string> launch(config::SharedConfigPtr config,
                                                  stats::SharedStatsPtr stats) {
    auto queue = std::make_shared<detail::CommandQueue>();
    if (!running::spawn([queue, config = std::move(config), stats = std::move(stats)]() mutable {
            run_controller(std::move(queue), std::move(config), std::move(stats));
        })) {
        queue->leave();
        return std::unexpected(std::string("no thread for the pipeline controller"));
    }
    return PipelineHandle(std::move(queue));
}

} // namespace corvane::pipeline
