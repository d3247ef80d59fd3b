#pragma once
// What every web handler receives: the three shared objects of the running service.

#include "config/config.hpp"
#include "pipeline/engine.hpp"
#include "stats/link.hpp"
#include "stats/stats.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::web {

// Copying an AppState copies references: every copy points to the same objects. The engine is
// empty only when the system refused its thread; commands then go nowhere.
struct AppState {
    config::SharedConfigPtr shared_config;
    stats::SharedStatsPtr shared_stats;
    pipeline::EnginePtr engine;
    // The measured link figures (GET /api/link, GET /metrics); absent reads as an idle link.
    stats::SharedLinkPtr shared_link;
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
