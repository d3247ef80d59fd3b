#include "common/process.hpp"
#include "web/api/api.hpp"
#include "web/api/device_list.hpp"
#include "web/single_flight.hpp"

#include <utility>

namespace corvane::web::api {
namespace {

// A sound tool normally answers within milliseconds; a hung one must not hold the request for
// ever.
constexpr std::chrono::milliseconds kToolTimeout{3000};
// A device list is a moment's picture anyway; requests close together share one.
constexpr std::chrono::seconds kReuse{2};

} // namespace

std::vector<AudioDevice> list_devices(std::chrono::milliseconds timeout) {
    std::vector<AudioDevice> list;
    auto probe = common::run_captured("pactl", {"info"}, timeout);
    if (probe && probe->exit_status == 0) {
        for (auto [kind, what] : {std::pair{"source", "sources"}, std::pair{"sink", "sinks"}})
            if (auto r = common::run_captured("pactl", {"list", "short", what}, timeout))
                parse_pactl_short(r->out, kind, list);
    } else {
        for (auto [kind, tool] : {std::pair{"source", "arecord"}, std::pair{"sink", "aplay"}})
            if (auto r = common::run_captured(tool, {"-l"}, timeout))
                parse_alsa_list(r->out, kind, list);
    }
    return list;
}

Reply get_devices() {
    return Reply{200, "application/json", devices_to_json(list_devices(kToolTimeout))};
}

void get_devices_shared(const std::function<void(std::function<void()>)>& run,
                        std::function<void(Reply)> done) {
    static SingleFlight<Reply> probe(get_devices, kReuse);
    probe.get(run, std::move(done));
}

} // namespace corvane::web::api
