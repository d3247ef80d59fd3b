#pragma once
// The engine's log targets and their loggers (the process's logging, one logger per target).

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
