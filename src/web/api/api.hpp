#pragma once
// The handlers behind the routes, free of the HTTP library: each takes the AppState (and the
// request body where it reads one) and returns a Reply. The server in web/server.cpp maps routes,
// methods, body limits and the password check onto them.

#include "web/app_state.hpp"

#include <boost/json/value.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace corvane::web::api {

// --- settings and pipeline (settings.cpp, pipeline.cpp) ---
Reply get_config(const AppState& app);
Reply post_config(const AppState& app, std::string_view body);
Reply get_stats(const AppState& app);
Reply start_pipeline(const AppState& app);
Reply stop_pipeline(const AppState& app);
// An apply in two halves around its 600 ms pause, which the server waits on an asynchronous
// timer before it answers. apply_begin parses, stores and sends the stop and the start; it returns
// the failure Reply, or the stored settings for apply_finish, which answers.
std::variant<Reply, config::AoipConfig> apply_begin(const AppState& app, std::string_view body);
Reply apply_finish(const AppState& app, config::AoipConfig stored);

// --- link figures (link.cpp) ---
Reply get_link(const AppState& app);
// The end-to-end delay that settings posted as they would be stored are expected to give, stage
// by stage; nothing is stored. Invalid settings get the reply an apply would give them.
Reply expected_latency(std::string_view body);
Reply get_metrics(const AppState& app);

// --- console password (password.cpp) ---
Reply auth_info(const AppState& app);
Reply verify_password(const AppState& app, const boost::json::value& body);
Reply set_password(const AppState& app, const boost::json::value& body);
// The check in front of the four guarded routes. Empty: let the request through; otherwise the
// 403 refusal to send. `authorization` is the raw header value, empty when absent.
std::optional<Reply> check_password(const AppState& app, std::string_view authorization);
// The pieces the server puts together around the asynchronous check (password_gate.hpp):
// the stored credential, a member of a JSON body as text (empty when absent or not a string),
// the 403 of the guarded routes, the verification result, the refusal of a client past its
// limit of failed checks (429, retry-after), and the refusal while the checks queue is full.
std::string stored_credential(const AppState& app);
std::string member_text(const boost::json::value& body, std::string_view key);
Reply password_refusal();
Reply verification_reply(bool ok);
Reply wrong_old_password();
Reply limited_reply(unsigned retry_after_secs);
Reply busy_reply();
// The second half of set_password, once "old" has been verified (or no password is set): hashes
// "new", saves the settings with it and only then puts it into `shared_config`. Slow.
Reply store_new_password(const AppState& app, const boost::json::value& body);
// The credential that post_config/apply_begin carry over into the settings they store: a
// plain-form password becomes a fresh hash record of itself; the other forms stay as they are.
std::string carry_over_password(const std::string& stored);

// --- audio devices (devices.cpp) ---
// Blocking (runs pactl/arecord/aplay, each bounded by a time-out): the server calls it off the
// run time's worker threads.
Reply get_devices();
// The device list for the route: one probe at a time for the whole service, shared by every
// request that arrives while it runs, and its result reused for 2 s. `run` starts a blocking job
// away from the I/O threads; `done` is called on that job's thread (or at once, on a reuse).
void get_devices_shared(const std::function<void(std::function<void()>)>& run,
                        std::function<void(Reply)> done);

} // namespace corvane::web::api
