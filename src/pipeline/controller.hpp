#pragma once
// The pipeline controller: a thread that takes start/stop commands from an unbounded queue and
// drives the transmit and receive pipelines. This header is the engine's whole face to the web
// service and the start-up code.

#include "config/config.hpp"
#include "stats/stats.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace corvane::pipeline {

enum class Cmd : std::uint8_t { Start = 0, Stop = 1 };

namespace detail {
struct CommandQueue;
}

// The sending end of one controller's command queue. Move-only; releasing it closes the queue
// for sending, and the controller ends once it has drained what was queued.
class PipelineHandle {
  public:
    explicit PipelineHandle(std::shared_ptr<detail::CommandQueue> queue);
    PipelineHandle(PipelineHandle&&) noexcept;
    PipelineHandle& operator=(PipelineHandle&&) noexcept;
    PipelineHandle(const PipelineHandle&) = delete;
    PipelineHandle& operator=(const PipelineHandle&) = delete;
    ~PipelineHandle();

    // Never blocks. False when the controller thread no longer exists.
    bool send(Cmd cmd);

  private:
    void release();
    std::shared_ptr<detail::CommandQueue> queue_;
};

// Starts a controller thread on the given settings object and statistics record.
// Fails only when the thread cannot be created.
std::expected<PipelineHandle, std::string> launch(config::SharedConfigPtr config,
                                                  stats::SharedStatsPtr stats);

} // namespace corvane::pipeline
