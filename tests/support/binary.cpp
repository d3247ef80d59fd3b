/*
 * Starts the program under test as child processes with an edited environment, standard input from
 * /dev/null and standard output and error in two files inside a per-process TempDir. Process keeps
 * a reaped_ flag so that waitpid succeeds once and a later call never touches a reused pid;
 * running, wait_exit, wait_for_err and kill all go through that flag. run_binary is a Process run
 * to its end, with the files read afterwards. pids_with_env scans /proc for processes carrying an
 * environment entry, and write_script makes small executable shell scripts.
 */
#include "binary.hpp"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace corvane::test {
namespace {

// Every inherited entry whose name is in `changes` is dropped, then set values are added: {"HOME":
// "/tmp/h", "LANG": nullopt} removes LANG and replaces HOME.
std::vector<std::string> make_env(const EnvChanges& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto name = entry.substr(0, entry.find('='));
        if (!changes.contains(name))
            env.push_back(std::move(entry));
    }
    for (const auto& [name, value] : changes)
        if (value)
            env.push_back(name + "=" + *value);
    // A fresh HOME would make GStreamer rebuild its plug-in registry (seconds) at every start.
    if (!changes.contains("GST_REGISTRY") && !std::getenv("GST_REGISTRY"))
        env.push_back("GST_REGISTRY=" CORVANE_BUILD_DIR "/gst-registry.bin");
    return env;
}

// The pointers point into `texts`, so it must stay alive and unresized until the spawn; the
// trailing null ends the list as exec requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts)
        out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const EnvChanges& changes, const std::filesystem::path& out_file,
            const std::filesystem::path& err_file) {
    std::vector<std::string> argv_texts{program};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    auto env_texts = make_env(changes);
    auto argv = pointers(argv_texts);
    auto envp = pointers(env_texts);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = -1;
    // posix_spawn does no PATH search, so `program` must be a path; both output files are
    // truncated at every start.
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    return pid;
}

// Non-blocking wait; true when the child has ended (and is reaped).
bool try_reap(pid_t pid, std::optional<int>& exit_code) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r != pid)
        return false;
    // The exit code stays unset when the child ended by a signal, which callers read as "no exit
    // code".
    if (WIFEXITED(status))
        exit_code = WEXITSTATUS(status);
    return true;
}

} // namespace

RunResult run_binary(const std::vector<std::string>& args, const EnvChanges& env,
                     std::chrono::milliseconds timeout, const std::string& program) {
    Process p(args, env, program);
    RunResult result;
    // On time-out wait_exit has already sent SIGKILL and reaped the child, so the files read next
    // are final.
    result.exit_code = p.wait_exit(timeout);
    result.out = p.out();
    result.err = p.err();
    return result;
}

Process::Process(const std::vector<std::string>& args, const EnvChanges& env,
                 const std::string& program)
    : dir_("corvane-proc") {
    // dir_ is declared before pid_, so the directory exists before the spawn opens its two files.
    pid_ = spawn(program, args, env, dir_.path() / "out", dir_.path() / "err");
}

Process::~Process() {
    // A process that was already reaped is left alone, since kill checks running first.
    kill(SIGKILL);
}

std::string Process::out() const {
    return read_file(dir_.path() / "out");
}
std::string Process::err() const {
    return read_file(dir_.path() / "err");
}

bool Process::running() {
    // After one successful reap the pid is not waited for again.
    if (!reaped_)
        reaped_ = try_reap(pid_, exit_code_);
    return !reaped_;
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // A process still running at the deadline is killed and reaped; the result is then
            // empty, as it is after any end by a signal.
            kill(SIGKILL);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return exit_code_;
}

bool Process::wait_for_err(std::string_view text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (err().find(text) != std::string::npos)
            return true;
        if (!running())
            return err().find(text) != std::string::npos;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void Process::kill(int signal) {
    if (!running())
        return;
    ::kill(pid_, signal);
    // SIGKILL cannot be caught, so a blocking wait is safe and reaps at once; other signals leave
    // reaping to a later running().
    if (signal == SIGKILL) {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
    }
}

std::vector<pid_t> pids_with_env(const std::string& entry) {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& d : std::filesystem::directory_iterator("/proc", ec)) {
        auto name = d.path().filename().string();
        // Only numeric names under /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string env = read_file(d.path() / "environ");
        std::size_t start = 0;
        while (start < env.size()) {
            auto end = env.find('\0', start);
            if (end == std::string::npos)
                end = env.size();
            // Compares whole NUL-separated entries, so "A=1" does not match "A=10"; break keeps
            // each pid at most once.
            if (std::string_view(env).substr(start, end - start) == entry) {
                pids.push_back(static_cast<pid_t>(std::stol(name)));
                break;
            }
            start = end + 1;
        }
    }
    return pids;
}

void write_script(const std::filesystem::path& dir, const std::string& name,
                  const std::string& body) {
    auto file = dir / name;
    {
        // The inner block closes the stream, so the text is written out before the mode becomes
        // 0755.
        std::ofstream out(file, std::ios::trunc);
        out << "#!/bin/sh\n" << body << "\n";
    }
    std::filesystem::permissions(
        file, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                  std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                  std::filesystem::perms::others_exec);
}

} // namespace corvane::test
