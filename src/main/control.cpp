#include "main/control.hpp"

#include "common/process.hpp"
#include "common/text.hpp"
#include "config/store.hpp"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

namespace corvane::control {
namespace {

constexpr const char* kUnit = "corvane-aoip";

void print(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

std::uint32_t own_pid() {
    return static_cast<std::uint32_t>(::getpid());
}

// Other processes named exactly corvane-aoip; empty when pgrep cannot be run.
std::vector<std::uint32_t> other_service_pids() {
    auto found = common::run_captured("pgrep", {"-x", kUnit});
    if (!found)
        return {};
    return listed_pids(found->out, own_pid());
}

std::optional<std::uint32_t> parse_pid(std::string_view line) {
    if (line.starts_with('+'))
        line.remove_prefix(1);
    if (line.empty() || line.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (ec != std::errc() || end != line.data() + line.size())
        return std::nullopt; // past 32 bits
    return value;
}

} // namespace

std::vector<std::uint32_t> listed_pids(std::string_view out, std::uint32_t own) {
    // Lines with invalid UTF-8 can never be numbers, so they need no decoding to be skipped.
    std::vector<std::uint32_t> pids;
    while (!out.empty()) {
        auto nl = out.find('\n');
        std::string_view line = out.substr(0, nl);
        out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (auto pid = parse_pid(common::trim_unicode(line)); pid && *pid != own)
            pids.push_back(*pid);
    }
    return pids;
}

int status() {
    if (other_service_pids().empty()) {
        print("corvane-aoip detenido.\n");
        return 0;
    }
    // Only read: a missing or damaged file gives the default port.
    auto cfg = config::load();
    print("corvane-aoip corriendo — http://localhost:" + std::to_string(cfg.web_port) + "\n");
    return 0;
}

int stop() {
    (void)common::run_inherited("systemctl", {"--user", "stop", kUnit});
    for (auto pid : other_service_pids())
        (void)common::run_inherited("kill", {std::to_string(pid)});
    print("corvane-aoip detenido.\n");
    return 0;
}

int start() {
    auto systemd = common::run_inherited("systemctl", {"--user", "start", kUnit});
    if (systemd && *systemd == 0) {
        print("corvane-aoip iniciado (systemd).\n");
        return 0;
    }
    // The real path, not /proc/self/exe: the child's process name must stay corvane-aoip.
    std::error_code ec;
    std::string program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec || program.empty())
        program = kUnit; // looked up on PATH
    if (auto started = common::spawn_detached(program, {}); !started) {
        std::fputs(("Error arrancando corvane-aoip: " + started.error() + "\n").c_str(), stderr);
        return 1;
    }
    print("corvane-aoip iniciado.\n");
    return 0;
}

} // namespace corvane::control
