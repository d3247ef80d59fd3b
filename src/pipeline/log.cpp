#include "pipeline/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>

namespace corvane::pipeline {

std::shared_ptr<spdlog::logger> logger(const std::string& target) {
    if (auto found = spdlog::get(target))
        return found;
    static std::mutex creating;
    std::lock_guard lock(creating);
    if (auto found = spdlog::get(target))
        return found;
    static auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto made = std::make_shared<spdlog::logger>(target, sink);
    made->set_level(spdlog::get_level());
    try {
        spdlog::register_logger(made);
    } catch (const spdlog::spdlog_ex&) {
        // Registered meanwhile by code that does not take this lock: use that one.
        if (auto found = spdlog::get(target))
            return found;
    }
    return made;
}

} // namespace corvane::pipeline
