#pragma once
// Temporary directories and homes for tests, and scoped changes to this process's environment.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::test {

// A fresh directory under the system's temporary directory, removed with everything in it when
// the object goes.
class TempDir {
  public:
    explicit TempDir(std::string_view prefix = "corvane-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) one environment variable of this process until the object goes.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// A temporary home directory. Nothing in it at first: no .config, no settings file.
class TempHome : public TempDir {
  public:
    TempHome() : TempDir("corvane-home") {}

    // <home>/.config/corvane-aoip/aoip.json
    std::filesystem::path settings_path() const;
    // Writes the settings file (creating its directories) with exactly this text.
    void write_settings(std::string_view json) const;
    // Writes settings that are safe to run in a test: loopback destination, the given ports.
    void write_loopback_settings(std::uint16_t web_port, bool autostart = false,
                                 std::uint16_t listen_port = 5004) const;
};

// Settings in the compact JSON form with a loopback destination (127.0.0.1).
std::string loopback_settings_json(std::uint16_t web_port, bool autostart = false,
                                   std::uint16_t listen_port = 5004);

// A port that was free on 127.0.0.1 a moment ago (bound to port 0 and read back).
std::uint16_t free_tcp_port();
std::uint16_t free_udp_port();

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

} // namespace corvane::test
