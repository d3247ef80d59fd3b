#pragma once
// Child programs, looked up on PATH, with their output captured or their streams inherited.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace corvane::common {

struct Captured {
    // Exit status when the child exited normally; empty when it was killed by a signal
    // (including the kill after a time-out).
    std::optional<int> exit_status;
    bool timed_out = false;
    std::string out; // standard output
    std::string err; // standard error
};

// Runs `program` with `args`, input from /dev/null, standard output and error read together so a
// chatty child never blocks. With a time-out the child is killed (SIGKILL) when it runs longer.
// Fails only when the program cannot be started.
std::expected<Captured, std::string>
run_captured(const std::string& program, const std::vector<std::string>& args,
             std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Runs `program` with the caller's standard streams and waits for it. Returns the exit status
// (-1 when it ended by a signal); fails only when it cannot be started.
std::expected<int, std::string> run_inherited(const std::string& program,
                                              const std::vector<std::string>& args);

// Starts `program` with the caller's streams, environment and working directory and does not
// wait for it.
std::expected<void, std::string> spawn_detached(const std::string& program,
                                                const std::vector<std::string>& args);

} // namespace corvane::common
