/*
 * Resolves each pipeline log target to its logger by passing the target name to the common logging
 * module.
 */
#include "pipeline/log.hpp"

#include "common/logging.hpp"

namespace corvane::pipeline {

std::shared_ptr<spdlog::logger> logger(const std::string& target) { return logging::get(target); }

} // namespace corvane::pipeline
