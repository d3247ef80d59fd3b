#pragma once
// What every web handler receives: the three shared objects of the running service.

#include "config/config.hpp"
#include "pipeline/controller.hpp"
#include "stats/stats.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::web {

// The handle of the current pipeline controller, behind a mutex.
struct PipelineSlot {
    std::mutex mutex;
    std::optional<pipeline::PipelineHandle> handle;
};
using PipelineSlotPtr = std::shared_ptr<PipelineSlot>;

// Copying an AppState copies references: every copy points to the same three objects.
struct AppState {
    config::SharedConfigPtr shared_config;
    stats::SharedStatsPtr shared_stats;
    PipelineSlotPtr pipeline_slot;
};

// A handler's answer, independent of the HTTP library.
struct Reply {
    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body;
    unsigned retry_after = 0; // seconds for a `retry-after` header; 0: none
};

// {"ok":true}
Reply ok_reply();
// {"error":text,"ok":false}
Reply error_reply(std::string_view text, unsigned status = 200);

} // namespace corvane::web
