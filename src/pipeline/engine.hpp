#pragma once
// The streaming engine: one thread running the engine's own GLib main context for the life of the
// service. Commands arrive in order, each with the settings it acts on; the engine starts and
// stops the transmit and receive pipelines, watches their buses, keeps the statistics current,
// runs the adaptive latency loop, and starts a direction that ended by itself again after a
// back-off. This header is the engine's whole face to the web service and the start-up code.

#include "config/config.hpp"
#include "pipeline/gst.hpp"
#include "stats/link.hpp"
#include "stats/stats.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace corvane::pipeline {

enum class Cmd : std::uint8_t { Start = 0, Stop = 1 };
enum class Dir : std::uint8_t { Tx = 0, Rx = 1 };

class Engine {
  public:
    // Starts the engine thread. Fails only when the system refuses a thread. With `link`, each
    // direction's measured figures, state and alarms are kept current there.
    static std::expected<std::shared_ptr<Engine>, std::string>
    create(stats::SharedStatsPtr stats, stats::SharedLinkPtr link = nullptr);

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    // Stops both directions and ends the engine thread.
    ~Engine();

    // Never blocks. A start runs `settings` (the directions its mode names); a stop ignores them.
    // Commands are carried out one after the other in the order they were sent.
    void send(Cmd cmd, config::AoipConfig settings = {});

    // Waits until every command sent before the call has been carried out. False on time-out.
    bool settle(std::chrono::milliseconds limit);

    // A new reference to the pipeline running in that direction now, for inspection; empty when
    // none runs (stopped, or waiting for its next attempt).
    gst::ElementPtr current(Dir dir) const;

    struct Impl;

  private:
    explicit Engine(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

using EnginePtr = std::shared_ptr<Engine>;

} // namespace corvane::pipeline
