// The parsers of the sound tools' listings, fed arbitrary tool output.
#include "web/api/device_list.hpp"

#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace api = corvane::web::api;
    std::string_view out(reinterpret_cast<const char*>(data), size);
    std::vector<api::AudioDevice> list;
    api::parse_pactl_short(out, "source", list);
    api::parse_alsa_list(out, "source", list);
    api::parse_alsa_list(out, "sink", list);
    (void)api::describe_sound_server_name(out);
    // Whatever the tools print, the reply stays valid JSON with one object per entry.
    boost::system::error_code ec;
    auto reply = boost::json::parse(api::devices_to_json(list), ec);
    if (ec || reply.as_array().size() != list.size())
        std::abort();
    return 0;
}
