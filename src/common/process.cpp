/*
 * Starts child programs with posix_spawnp, which looks the program up on PATH and passes the
 * parent's environment on. run_captured makes two close-on-exec pipes, gives their write ends to
 * the child as standard output and error, and points its input at /dev/null. It then closes its
 * own write ends, so the pipes report end of file once the child is done. drain polls both read
 * ends until they close or the deadline passes, the child is killed on a time-out, and wait_child
 * reaps it. run_inherited spawns and waits; spawn_detached spawns and returns at once.
 */
#include "common/process.hpp"

#include "common/fd.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The parent's environment, handed to every child.
extern char** environ;

namespace corvane::common {
namespace {

// The pointers point into `program` and `args`, so the vector is valid only while they live.
// argv[0] is the program name, and exec requires the final null entry.
std::vector<char*> make_argv(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Retries when a signal interrupts the wait, and returns the raw status for the WIF* macros.
int wait_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Reads both pipes until they close or the deadline passes. True when the deadline passed.
bool drain(int out_fd, int err_fd, Captured& result,
           std::optional<std::chrono::steady_clock::time_point> deadline) {
    // A pipe that has closed gets fd -1, which poll ignores.
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    char buf[4096];
    while (open > 0) {
        // -1 makes poll wait with no limit when there is no deadline.
        int wait_ms = -1;
        if (deadline) {
            // Example: 250 ms left makes poll wait 250 ms. Under 1 ms left truncates to 0 and
            // counts as expired.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return true;
            wait_ms = static_cast<int>(left.count());
        }
        int n = ::poll(fds, 2, wait_ms);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            continue; // the deadline check above ends the loop
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            // A hang-up also sets revents, so read returns 0 and the pipe is closed. Each ready
            // pipe gives at most one 4096-byte chunk per pass.
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    return false;
}

} // namespace

std::expected<Captured, std::string>
run_captured(const std::string& program, const std::vector<std::string>& args,
             std::optional<std::chrono::milliseconds> timeout) {
    // O_CLOEXEC keeps the child from inheriting extra copies of the pipe ends. The dup2 actions
    // below give it fds 1 and 2 without that flag.
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
        return std::unexpected(std::string(std::strerror(errno)));
    // UniqueFd closes the ends on every early return.
    UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0)
        return std::unexpected(std::string(std::strerror(errno)));
    UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With input from /dev/null, the child cannot wait on the parent's terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);

    auto argv = make_argv(program, args);
    pid_t pid = 0;
    // posix_spawnp returns its error number instead of setting errno, hence strerror(rc).
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return std::unexpected(std::string(std::strerror(rc)));
    // While the parent still holds a write end, reads never see end of file and drain would wait
    // until the deadline or forever.
    out_w.reset();
    err_w.reset();

    Captured result;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeout)
        deadline = std::chrono::steady_clock::now() + *timeout;
    // After SIGKILL the status reports a signal, so exit_status stays empty. wait_child still
    // reaps the child.
    if (drain(out_r.get(), err_r.get(), result, deadline)) {
        result.timed_out = true;
        ::kill(pid, SIGKILL);
    }
    int status = wait_child(pid);
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    return result;
}

// With no file actions, the child shares the caller's standard streams.
std::expected<int, std::string> run_inherited(const std::string& program,
                                              const std::vector<std::string>& args) {
    auto argv = make_argv(program, args);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0)
        return std::unexpected(std::string(std::strerror(rc)));
    int status = wait_child(pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns as soon as the child has started. The pid is dropped and the exit status is not
// collected here.
std::expected<void, std::string> spawn_detached(const std::string& program,
                                                const std::vector<std::string>& args) {
    auto argv = make_argv(program, args);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0)
        return std::unexpected(std::string(std::strerror(rc)));
    return {};
}

} // namespace corvane::common
