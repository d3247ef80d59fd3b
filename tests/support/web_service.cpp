/*
 * Builds test settings as a JSON object and starts the service in a temporary HOME.
 * RunningService's members are initialised in declaration order: the home directory first, then a
 * free TCP port, then the settings file written with that port, then the process. After that the
 * constructor polls the HTTP API until the service answers, or throws.
 */
#include "web_service.hpp"

#include "http_client.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <stdexcept>
#include <thread>

namespace corvane::test {

namespace {
// Merges recursively only where both sides hold an object. Anything else is replaced whole, so an
// override can also turn an object into a scalar.
void merge(boost::json::object& into, const boost::json::object& from) {
    for (const auto& [key, value] : from) {
        auto* existing = into.if_contains(key);
        if (existing && existing->is_object() && value.is_object())
            merge(existing->as_object(), value.as_object());
        else
            into[key] = value;
    }
}

// The env is taken by value and HOME is overwritten, so a HOME passed by the caller loses to the
// temporary home.
EnvChanges with_home(EnvChanges env, const TempHome& home) {
    env["HOME"] = home.path().string();
    return env;
}
} // namespace

boost::json::object loopback_settings_object(std::uint16_t web_port,
                                             const boost::json::object& overrides) {
    // Ports of their own, so that pipelines started by parallel tests do not collide.
    auto stream_port = free_udp_port();
    auto settings =
        boost::json::parse(loopback_settings_json(web_port, false, stream_port)).as_object();
    // loopback_settings_json takes no destination port, so it is set here.
    settings["network"].as_object()["destination_port"] = stream_port;
    // The overrides are merged last, so they win over the ports chosen above. For example,
    // {"network":{"listen_port":6000}} changes only that key and keeps destination_ip and
    // destination_port.
    merge(settings, overrides);
    return settings;
}

bool wait_until_answers(std::uint16_t port, Process& process, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // A process that has exited fails at once instead of using up the whole timeout.
        if (!process.running())
            return false;
        try {
            // Each attempt is limited to 2 s. A refused connection throws, and a non-200 answer
            // simply loops again.
            if (http_request(port, "GET", "/api/stats", {}, {}, std::chrono::seconds(2)).status ==
                200)
                return true;
        } catch (const std::exception&) {
            // not listening yet
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// In the process initialiser, the comma expression writes the settings file before the process is
// built, and hands it an empty argument list.
RunningService::RunningService(const boost::json::object& overrides, const EnvChanges& env)
    : port(free_tcp_port()),
      process((home.write_settings(
                   boost::json::serialize(loopback_settings_object(port, overrides))),
               std::vector<std::string>{}),
              with_home(env, home)) {
    // The service's standard error is put into the exception so the failing test shows why startup
    // failed.
    if (!wait_until_answers(port, process))
        throw std::runtime_error("the service did not come up; its standard error:\n" +
                                 process.err());
}

} // namespace corvane::test
