#pragma once
// Running the built corvane-aoip binary (CORVANE_BIN) as a child process in tests.
//
// Standard output and error go to files, not pipes: a child that itself starts a background
// process (as "start" does) would otherwise keep a pipe open after it exits.

#include "temp_home.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace corvane::test {

// Changes to the inherited environment: a value sets the variable, nullopt removes it. Unless
// set here or already, GST_REGISTRY points at one registry file in the build directory.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct RunResult {
    std::optional<int> exit_code; // empty when the child ended by a signal (or time-out)
    std::string out;
    std::string err;
};

// Runs `program` (the built binary by default) with `args`, input from /dev/null, and waits for
// it. After `timeout` it is killed and `exit_code` stays empty.
RunResult run_binary(const std::vector<std::string>& args, const EnvChanges& env = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(30),
                     const std::string& program = CORVANE_BIN);

// A started program that keeps running; killed (SIGKILL) and reaped when the object goes.
class Process {
  public:
    Process(const std::vector<std::string>& args, const EnvChanges& env = {},
            const std::string& program = CORVANE_BIN);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const;
    std::string err() const;

    // Waits until standard error contains `text`; false after the time-out or when the process
    // ended without writing it.
    bool wait_for_err(std::string_view text,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits for the process to end; its exit code, or empty when it is still running (or ended by
    // a signal) after the time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    bool running();
    void kill(int signal = 9);

  private:
    TempDir dir_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::optional<int> exit_code_;
};

// Process numbers of every process whose environment holds exactly `entry` ("NAME=value").
std::vector<pid_t> pids_with_env(const std::string& entry);

// Writes an executable shell script `dir/name` with `body` after the "#!/bin/sh" line.
void write_script(const std::filesystem::path& dir, const std::string& name,
                  const std::string& body);

} // namespace corvane::test
