#pragma once
// The settings file: ~/.config/corvane-aoip/aoip.json

#include "config/config.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace corvane::config {

// HOME when set and not empty, else the password database's home, else "/root";
// then ".config/corvane-aoip/aoip.json".
std::filesystem::path config_path();

// Never fails and never writes: any problem yields the defaults. Sets `version`.
AoipConfig load();

// Replaces the file safely (temporary file, fsync, rename). On failure the old file stays whole
// and the error carries the system's message.
std::expected<void, std::string> save(const AoipConfig& cfg);

} // namespace corvane::config
