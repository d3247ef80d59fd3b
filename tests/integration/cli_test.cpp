// The command line against the built binary. pgrep, systemctl and kill are stub scripts first on
// PATH that log their arguments to one file, so the tests see which children ran, in which order.

#include "binary.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <regex>
#include <sstream>
#include <thread>

using namespace corvane::test;
namespace fs = std::filesystem;

namespace {

// Each test gets a fresh home and a fresh stub directory; every stub appends to the one calls.log,
// so its line order is the order the binary ran them in.
class Cli : public ::testing::Test {
  protected:
    TempHome home;
    TempDir stubs{"corvane-stubs"};
    fs::path calls = stubs.path() / "calls.log";

    // pgrep prints the calling process's own number ($PPID) when `own_first`, then `listed`.
    void stub_pgrep(const std::string& listed, bool own_first = true) {
        std::string body = "echo \"pgrep $*\" >> '" + calls.string() + "'\n";
        // Inside the script, $PPID is the binary that ran pgrep, so this lists the binary itself,
        // which the tests expect it never to count as another running service.
        if (own_first)
            body += "echo \"$PPID\"\n";
        // `listed` goes out without a trailing newline and sits inside single quotes, so it must
        // contain none. The stderr chatter and exit status 1 come with every listing, including
        // those the tests expect to read as running.
        body += "printf '%s' '" + listed + "'\necho 'pgrep: chatter' >&2\nexit 1";
        write_script(stubs.path(), "pgrep", body);
    }
    void stub_systemctl(int exit_status) {
        write_script(stubs.path(), "systemctl",
                     "echo \"systemctl $*\" >> '" + calls.string() + "'\nexit " +
                         std::to_string(exit_status));
    }
    void stub_kill() {
        write_script(stubs.path(), "kill", "echo \"kill $*\" >> '" + calls.string() + "'");
    }

    // Only the stubs are on PATH: a real program never runs by accident.
    RunResult run(const std::vector<std::string>& args, EnvChanges env = {}) {
        env.emplace("HOME", home.path().string());
        // PATH is only the stub directory, so a program left unstubbed is simply absent, as
        // StatusWithoutPgrep and StopWithoutAnyChildProgram need.
        env.emplace("PATH", stubs.path().string());
        return run_binary(args, env);
    }

    std::vector<std::string> logged_calls() const {
        std::vector<std::string> lines;
        std::istringstream in(read_file(calls));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
};

using Lines = std::vector<std::string>;

} // namespace

TEST_F(Cli, StatusReportsStoppedWhenOnlyItselfIsListed) {
    // Only the binary's own number is listed, and it must not count.
    stub_pgrep("");
    // Words after "status" are ignored; each run calls pgrep once, hence two logged lines.
    for (const auto& args : {Lines{"status"}, Lines{"status", "extra", "--words"}}) {
        auto r = run(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "corvane-aoip detenido.\n");
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(logged_calls(), (Lines{"pgrep -x corvane-aoip", "pgrep -x corvane-aoip"}));
    EXPECT_FALSE(fs::exists(home.settings_path()));
}

TEST_F(Cli, StatusReportsTheConfiguredPortWhenAnotherProcessRuns) {
    // The "junk" line is skipped, while "  4242 " with spaces and a carriage return still counts
    // as another process.
    stub_pgrep("junk\n  4242 \r\n");
    auto r = run({"status"});
    // Without a settings file the default port 7171 is reported.
    EXPECT_EQ(r.out, "corvane-aoip corriendo — http://localhost:7171\n"); // no file: defaults
    EXPECT_FALSE(fs::exists(home.settings_path()));

    home.write_loopback_settings(8123);
    const std::string before = read_file(home.settings_path());
    r = run({"status", "ignored"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "corvane-aoip corriendo — http://localhost:8123\n");
    // Reading the port leaves the settings file byte for byte as it was.
    EXPECT_EQ(read_file(home.settings_path()), before);

    home.write_settings("{ broken");
    // Unparsable settings fall back to the default port.
    EXPECT_EQ(run({"status"}).out, "corvane-aoip corriendo — http://localhost:7171\n");
}

TEST_F(Cli, StatusWithoutPgrepReportsStopped) {
    auto r = run({"status"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "corvane-aoip detenido.\n");
}

TEST_F(Cli, StopStopsTheUnitAndKillsEveryOtherListedProcess) {
    stub_systemctl(5);
    stub_kill();
    // Traced against the kill lines: 12345 kept, "abc" dropped, "+678" kept as 678, 4294967295
    // kept despite spaces and a carriage return, 4294967296 dropped, -5 and the empty line
    // dropped, "0012" kept as 12, "1.5" dropped; the binary's own number, printed first, is never
    // killed.
    stub_pgrep("12345\nabc\n+678\n 4294967295 \r\n4294967296\n-5\n\n0012\n1.5\n");
    auto r = run({"stop", "now"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "corvane-aoip detenido.\n");
    // The unit is stopped before pgrep runs, and systemctl's exit status 5 changes neither the
    // exit code nor the printed line.
    EXPECT_EQ(logged_calls(), (Lines{"systemctl --user stop corvane-aoip", "pgrep -x corvane-aoip",
                                     "kill 12345", "kill 678", "kill 4294967295", "kill 12"}));
}

TEST_F(Cli, StopWithoutAnyChildProgramStillPrintsItsLine) {
    // Neither systemctl nor pgrep exists here.
    auto r = run({"stop"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "corvane-aoip detenido.\n");
}

TEST_F(Cli, StartThroughSystemd) {
    stub_systemctl(0);
    auto r = run({"start"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "corvane-aoip iniciado (systemd).\n");
    // A successful systemctl start is the only child run: no pgrep, no fallback.
    EXPECT_EQ(logged_calls(), (Lines{"systemctl --user start corvane-aoip"}));
}

TEST_F(Cli, StartFallsBackToTheServiceInTheBackground) {
    // The child is a real service: loopback settings, a free port and no autostart.
    home.write_loopback_settings(free_tcp_port());
    // The mark's value is this test's own home path, so only processes started from this test
    // carry it.
    const std::string mark = "CORVANE_TEST_MARK=" + home.path().string();
    // First pass: no systemctl on PATH; second pass: a systemctl that fails. The first pass's
    // service is killed before the second begins.
    for (bool systemctl_present : {false, true}) {
        SCOPED_TRACE(systemctl_present ? "systemctl fails" : "no systemctl");
        if (systemctl_present)
            stub_systemctl(1);
        auto r = run({"start"}, {{"CORVANE_TEST_MARK", home.path().string()}});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "corvane-aoip iniciado.\n");

        // Only the service's own processes count: on a first run GStreamer's plugin scanner
        // inherits the environment too, and a registry scan may run in a fork of the service
        // (same executable, the service as its parent).
        const auto service_exe = fs::canonical(CORVANE_BIN);
        // PPid from /proc/<pid>/status; "PPid:" is five characters, so parsing starts just after
        // it, and atol skips the tab. A missing field gives 0.
        const auto parent_of = [](pid_t pid) {
            std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
            auto at = status.find("PPid:");
            return at == std::string::npos ? pid_t{0}
                                           : static_cast<pid_t>(std::atol(status.c_str() + at + 5));
        };
        // Example: the service 100 forks a scanner 101 from the same executable; both carry the
        // mark, 101's parent 100 is in the set, so only 100 remains.
        const auto services = [&] {
            std::vector<pid_t> found;
            for (pid_t pid : pids_with_env(mark)) {
                std::error_code ec;
                if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == service_exe)
                    found.push_back(pid);
            }
            // The parents are looked up in a copy taken before any removal, so erasing one member
            // cannot hide another's parent.
            const auto all = found;
            std::erase_if(found, [&](pid_t pid) {
                return std::find(all.begin(), all.end(), parent_of(pid)) != all.end();
            });
            return found;
        };
        std::vector<pid_t> children;
        // Polls up to 100 × 20 ms = 2 s for the detached service to appear.
        for (int i = 0; i < 100 && children.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            children = services();
        }
        EXPECT_EQ(children.size(), 1u);
        if (!children.empty()) {
            std::string cmdline = read_file("/proc/" + std::to_string(children[0]) + "/cmdline");
            // cmdline ends each argument, argv[0] included, with a NUL, so exactly one NUL means
            // the service was started with no arguments.
            EXPECT_EQ(std::count(cmdline.begin(), cmdline.end(), '\0'), 1) << "no arguments";
        }
        // Every service started here goes, also when the count was wrong; a loaded machine may
        // take a while to take a killed process away.
        for (pid_t pid : children)
            ::kill(pid, SIGKILL);
        // Up to 500 × 20 ms = 10 s of killing again until no marked service remains, so the second
        // pass and later tests see none from this one.
        for (int i = 0; i < 500 && !services().empty(); ++i) {
            for (pid_t pid : services())
                ::kill(pid, SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

TEST_F(Cli, UnknownWordsAreRefused) {
    // Matching is exact: a different case, an unknown word, the empty word and a trailing space
    // are all refused.
    for (std::string word : {"START", "restart", "", "status "}) {
        SCOPED_TRACE(word);
        // A valid word after an unknown one does not help: only the first word is judged.
        auto r = run({word, "status"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "Subcomando desconocido: " + word + "\nUso: corvane-aoip [start|stop|status]\n");
    }
    // A refused word runs no child program.
    EXPECT_TRUE(logged_calls().empty());
}

// The service's own start-up, up to the loaded settings. No settings file: the defaults, port 7171.
TEST_F(Cli, ServiceStartupLogsBannerSettingsPathAndPort) {
    // No arguments runs the service itself. With the log style set to "always", colour escapes
    // appear even on a pipe, which the prefix below expects.
    Process service({}, {{"HOME", home.path().string()},
                         {"CORVANE_LOG", std::nullopt},
                         {"CORVANE_LOG_STYLE", "always"}});
    ASSERT_TRUE(service.wait_for_err("Iniciando servidor web en puerto")) << service.err();
    service.kill();

    // A UTC timestamp with microseconds, the level in green, then the target corvane_aoip.
    const std::string prefix =
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z \x1b\[32m INFO\x1b\[m corvane_aoip: )";
    std::istringstream in(service.err());
    Lines lines;
    for (std::string line; std::getline(in, line) && lines.size() < 3;)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << service.err();
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(prefix + "Corvane AoIP v0\\.1\\.3")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(prefix + "Configuración cargada desde .*")))
        << lines[1];
    EXPECT_TRUE(lines[1].ends_with("desde " + home.settings_path().string())) << lines[1];
    EXPECT_TRUE(
        std::regex_match(lines[2], std::regex(prefix + "Iniciando servidor web en puerto 7171")))
        << lines[2];
    // Starting with defaults writes no settings file and creates no .config directory.
    EXPECT_FALSE(fs::exists(home.settings_path()));
    EXPECT_FALSE(fs::exists(home.path() / ".config"));
}

TEST_F(Cli, ServiceStartupAtWarnShowsNoInfoLines) {
    const auto port = free_tcp_port();
    home.write_loopback_settings(port);
    // A plain warn filter, and info everywhere but warn for corvane_aoip: both must hide the three
    // start-up lines.
    for (const char* filter : {"warn", "info,corvane_aoip=warn"}) {
        SCOPED_TRACE(filter);
        Process service({}, {{"HOME", home.path().string()}, {"CORVANE_LOG", filter}});
        // There is no line to wait for, so a fixed 1.5 s; the running check shows the service did
        // not just exit.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_TRUE(service.running()) << service.err();
        for (const char* text : {"Corvane AoIP", "Configuración cargada", "Iniciando servidor"})
            EXPECT_EQ(service.err().find(text), std::string::npos) << service.err();
    }
    // The same settings at the default filter do print the kept port.
    Process service({}, {{"HOME", home.path().string()}, {"CORVANE_LOG", std::nullopt}});
    // The trailing newline makes the whole port number match, not a prefix of a longer one.
    EXPECT_TRUE(
        service.wait_for_err("Iniciando servidor web en puerto " + std::to_string(port) + "\n"))
        << service.err();
}
