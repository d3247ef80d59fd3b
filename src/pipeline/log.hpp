#pragma once
// The engine's loggers, one per target. Uses the logger registered under the target's name, and
// creates a plain standard-error logger when none is registered yet.

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace corvane::pipeline {

inline constexpr const char* kControllerTarget = "corvane_aoip::pipeline";
inline constexpr const char* kTxTarget = "corvane_aoip::pipeline::tx";
inline constexpr const char* kRxTarget = "corvane_aoip::pipeline::rx";
inline constexpr const char* kClockTarget = "corvane_aoip::pipeline::clock";

std::shared_ptr<spdlog::logger> logger(const std::string& target);

} // namespace corvane::pipeline
