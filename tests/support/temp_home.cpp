/*
 * Implements the temporary-directory, environment and port helpers declared in the header. TempDir
 * gets a unique directory from mkdtemp and removes the whole tree when destroyed. ScopedEnv saves
 * a variable's previous value and puts it back on destruction. TempHome writes the settings file
 * at a fixed path below its directory, creating the directories as needed. The free-port helpers
 * let the kernel pick a loopback port and report it.
 */
#include "temp_home.hpp"

#include "config/config.hpp"

#include <arpa/inet.h>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane::test {

TempDir::TempDir(std::string_view prefix) {
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern has to live in a writable
    // string rather than a temporary.
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed for " + pattern);
    // path_ is set only after mkdtemp succeeds; if it fails the constructor throws, so the
    // destructor never runs on a directory that does not exist.
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overloads keep the destructor from throwing, so a failed removal is silently
    // ignored.
    std::error_code ec;
    // Tests may leave read-only or odd entries behind; make them removable first.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The old value is copied at once because a later setenv or unsetenv may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv(name_.c_str()))
        old_ = old;
    // Two ScopedEnv objects on the same name only restore the original value if they are destroyed
    // in reverse order of creation.
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    // A variable that was absent before is unset again rather than set to an empty value, which
    // keeps "absent" and "empty" apart.
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

std::filesystem::path TempHome::settings_path() const {
    return path() / ".config" / "corvane-aoip" / "aoip.json";
}

void TempHome::write_settings(std::string_view json) const {
    auto file = settings_path();
    // create_directories does nothing when the directories already exist, so writing the settings
    // twice is fine.
    std::filesystem::create_directories(file.parent_path());
    // trunc replaces any previous settings entirely, so the file holds exactly the given text.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(json.data(), static_cast<std::streamsize>(json.size()));
    // A failure to open also sets the stream's failbit, so this single check covers both opening
    // and writing.
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

void TempHome::write_loopback_settings(std::uint16_t web_port, bool autostart,
                                       std::uint16_t listen_port) const {
    write_settings(loopback_settings_json(web_port, autostart, listen_port));
}

std::string loopback_settings_json(std::uint16_t web_port, bool autostart,
                                   std::uint16_t listen_port) {
    // Every field not set below keeps the AoipConfig default, as the default-profile and other
    // sections of the settings show.
    config::AoipConfig cfg;
    cfg.web_port = web_port;
    cfg.autostart = autostart;
    cfg.network.destination_ip = "127.0.0.1";
    cfg.network.listen_port = listen_port;
    return config::to_json(cfg);
}

namespace {
std::uint16_t free_port(int type) {
    // Binding to port 0 makes the kernel choose the port, and getsockname reads it back. The
    // socket is closed before returning, so the port is only known to have been free at that
    // moment.
    int fd = ::socket(AF_INET, type, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot bind a free port");
    }
    ::close(fd);
    // The port read back is in network byte order and is converted for the caller.
    return ntohs(addr.sin_port);
}
} // namespace

std::uint16_t free_tcp_port() {
    return free_port(SOCK_STREAM);
}
std::uint16_t free_udp_port() {
    return free_port(SOCK_DGRAM);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // If the file cannot be opened, the iterator on the failed stream equals the end iterator,
    // which gives the empty result.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace corvane::test
