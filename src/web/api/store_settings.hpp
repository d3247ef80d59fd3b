#pragma once
// The common first half of post_config and apply_pipeline.

#include "web/app_state.hpp"

#include <expected>
#include <string_view>

namespace corvane::web::api {

// Parses `body` as settings, carries the stored credential over, saves the result and makes it
// the value of `shared_config`. Returns the stored settings, or the failure reply to send (then
// nothing has changed).
std::expected<config::AoipConfig, Reply> parse_and_store(const AppState& app,
                                                         std::string_view body);

} // namespace corvane::web::api
