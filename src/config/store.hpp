#pragma once
// The settings file: ~/.config/corvane-aoip/aoip.json

#include "config/config.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane::config {

// HOME when set and not empty, else the password database's home, else "/root";
// then ".config/corvane-aoip/aoip.json".
std::filesystem::path config_path();

// Never fails and never writes: any problem yields the defaults. Sets `version`.
AoipConfig load();

// What `load` found, for the service's start-up line.
struct LoadReport {
    AoipConfig config;
    // Why a settings file that exists could not be used (the reader's text with its line and
    // column, or the system's message); empty when the file was read or does not exist.
    std::optional<std::string> problem;
};
LoadReport load_report();

// Replaces the file safely (temporary file, fsync, rename). On failure the old file stays whole
// and the error carries the system's message. A new file is readable by its owner only (0600); an
// existing one keeps its permission bits. An existing file that cannot be read as settings is kept
// beside the new one as "aoip.json.invalid-<UTC time stamp>" (logged at warn) before it is
// replaced, so that a hand-edited file with a typo is never lost.
std::expected<void, std::string> save(const AoipConfig& cfg);


} // namespace corvane::config
