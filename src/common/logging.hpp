#pragma once
// The process's logging: one logger per target, all writing to one standard-error sink, one line
// per record ("<UTC time stamp> <LEVEL> <target>: <message>").
//
// Environment:
//   CORVANE_LOG        filter; "info" when unset. Comma-separated items: a bare level (error, warn,
//                      info, debug, trace, off) for every target, or "target=level" for one target
//                      and the targets below it ("corvane_aoip::pipeline" covers
//                      "...::pipeline::tx").
//   CORVANE_LOG_STYLE  colours: "always", "never" or "auto" (only on a terminal; the default).

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::logging {

inline constexpr std::string_view kMainTarget = "corvane_aoip";
inline constexpr std::string_view kWebTarget = "corvane_aoip::web";

struct Filter {
    spdlog::level::level_enum fallback = spdlog::level::info;
    std::vector<std::pair<std::string, spdlog::level::level_enum>> targets;

    // The level of the most specific item naming `target` or a target above it.
    spdlog::level::level_enum level_for(std::string_view target) const;
};

// Reads a filter text. Items that make no sense are skipped.
Filter parse_filter(std::string_view text);

// Configures logging from CORVANE_LOG and CORVANE_LOG_STYLE. Loggers created before keep working
// and take the new levels.
void init();
void init(const Filter& filter, std::string_view style);

// The logger of `target`, created with the configured level when it does not exist yet. Safe from
// any thread, before and after `init`.
std::shared_ptr<spdlog::logger> get(std::string_view target);

} // namespace corvane::logging
