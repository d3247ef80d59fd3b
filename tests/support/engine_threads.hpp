#pragma once
// Waiting for the engine's threads to end: a test that started pipelines in this process waits
// for them before it ends, so that none is still running while the process tears down.

#include "pipeline/running.hpp"

#include <chrono>
#include <thread>

namespace corvane::test {

// True once every engine thread has ended; false when some still run after `limit`.
inline bool engine_threads_end(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (pipeline::running::threads_alive() > 0) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace corvane::test
