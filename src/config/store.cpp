#include "config/store.hpp"

#include "common/fd.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <ctime>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <pwd.h>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace corvane::config {
namespace {

std::filesystem::path home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir)
        return found->pw_dir;
    return "/root";
}

// The system's description of `err`, as strerror gives it (but safe from any thread).
std::string system_message(int err) {
    return std::generic_category().message(err);
}

// The whole file, or the error number when it cannot be read (missing, no permission, a
// directory, ...).
std::expected<std::string, int> read_whole(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(errno);
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int err = errno;
            ::close(fd);
            if (n == 0)
                return text;
            return std::unexpected(err);
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
}

std::shared_ptr<spdlog::logger> store_logger() {
    auto logger = spdlog::get("corvane_aoip");
    return logger ? logger : spdlog::default_logger();
}

// Why the file at `path` cannot serve as settings; empty when it reads (or does not exist).
std::optional<std::string> unusable(const std::filesystem::path& path, AoipConfig* out) {
    auto text = read_whole(path);
    if (!text)
        return text.error() == ENOENT ? std::nullopt : std::optional(system_message(text.error()));
    // The reader refuses invalid UTF-8 and a byte-order mark like any other malformed input.
    auto cfg = from_json(*text);
    if (!cfg)
        return cfg.error();
    if (out)
        *out = std::move(*cfg);
    return std::nullopt;
}

// "20250131T235959Z"
std::string utc_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

// Keeps the unusable file at `target` under a name of its own beside it: a second link to the
// same bytes (the rename that follows only takes the old name away), or a copy where the file
// system has no links.
void keep_unusable(const std::filesystem::path& target, const std::string& reason) {
    auto base = target.string() + ".invalid-" + utc_stamp();
    for (int n = 0; n < 100; ++n) {
        auto keep = n == 0 ? base : base + "-" + std::to_string(n);
        if (::link(target.c_str(), keep.c_str()) == 0) {
            store_logger()->warn("Configuración ilegible ({}) conservada en {}", reason, keep);
            return;
        }
        if (errno == EEXIST)
            continue;
        std::error_code ec;
        if (std::filesystem::copy_file(target, keep, ec)) {
            store_logger()->warn("Configuración ilegible ({}) conservada en {}", reason, keep);
            return;
        }
        break;
    }
    store_logger()->warn("No se pudo conservar la configuración ilegible {}", target.string());
}


std::expected<void, std::string> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(system_message(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Creates a fresh file beside `target`, readable by its owner only: it holds the console
// credential and the link's passphrase.
std::expected<std::pair<std::filesystem::path, int>, std::string>
create_temp_beside(const std::filesystem::path& target) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0;; ++attempt) {
        auto name = "." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                    std::to_string(counter++);
        auto tmp = target.parent_path() / name;
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0)
            return std::pair{tmp, fd};
        if (errno != EEXIST || attempt > 100)
            return std::unexpected(system_message(errno));
    }
}

// The file to replace: a link is followed, so that the file it names is the one rewritten.
std::filesystem::path resolve_target(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
        auto resolved = std::filesystem::weakly_canonical(path, ec);
        if (!ec)
            return resolved;
    }
    return path;
}

std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                              std::string_view content) {
    auto created = create_temp_beside(target);
    if (!created)
        return std::unexpected(created.error());
    auto [tmp, raw_fd] = *created;
    common::UniqueFd fd(raw_fd);
    auto fail = [&](std::string message) -> std::expected<void, std::string> {
        ::unlink(tmp.c_str());
        return std::unexpected(std::move(message));
    };

    // The new file takes over the old one's permission bits and, where allowed, its owner.
    struct stat old {};
    if (::stat(target.c_str(), &old) == 0) {
        if (::fchmod(fd.get(), old.st_mode & 07777) != 0)
            return fail(system_message(errno));
        if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
            // Only a privileged process may give a file away; the content matters more.
        }
    }
    if (auto written = write_all(fd.get(), content); !written)
        return fail(written.error());
    if (::fsync(fd.get()) != 0)
        return fail(system_message(errno));
    if (::close(fd.release()) != 0)
        return fail(system_message(errno));
    if (::rename(tmp.c_str(), target.c_str()) != 0)
        return fail(system_message(errno));

    // Make the rename itself durable. The file is already replaced, so a failure here is not
    // reported as a failed save.
    auto dir = target.parent_path();
    common::UniqueFd dir_fd(
        ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd)
        ::fsync(dir_fd.get());
    return {};
}

} // namespace

std::filesystem::path config_path() {
    return home_dir() / ".config" / "corvane-aoip" / "aoip.json";
}

LoadReport load_report() {
    LoadReport report;
    AoipConfig read; // stays the defaults when there is no file
    report.problem = unusable(config_path(), &read);
    if (report.problem)
        return report;
    report.config = std::move(read);
    report.config.version = std::string(kVersion);
    return report;
}

AoipConfig load() { return load_report().config; }

std::expected<void, std::string> save(const AoipConfig& cfg) {
    auto target = resolve_target(config_path());
    if (auto dir = target.parent_path(); !dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec); // mode 0777 before the umask
        if (ec)
            return std::unexpected(ec.message());
    }
    if (auto reason = unusable(target, nullptr))
        keep_unusable(target, *reason);
    return replace_file(target, to_json_pretty(cfg));
}

} // namespace corvane::config
