/*
 * Builds the two JSON replies that every handler shares: a plain success, and an error carrying
 * its text.
 */
#include "web/app_state.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

namespace corvane::web {

Reply ok_reply() { return Reply{200, "application/json", R"({"ok":true})"}; }

Reply error_reply(std::string_view text, unsigned status) {
    // Keys in ascending order: "error" before "ok".
    std::string body = "{\"error\":";
    // Serialising through a JSON string escapes quotes, backslashes and control characters in the
    // text.
    body += boost::json::serialize(boost::json::string(text));
    body += ",\"ok\":false}";
    return Reply{status, "application/json", std::move(body)};
}

} // namespace corvane::web
