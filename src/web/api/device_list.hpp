#pragma once
// The audio device list: the parsers of the sound tools' listings, apart from running them.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::web::api {

struct AudioDevice {
    std::string serial;
    std::string name;
    std::string description;
    std::string spec;
    std::string kind; // "source" or "sink"
    bool operator==(const AudioDevice&) const = default;
};

// A tool's output as UTF-8 (each invalid sequence becomes U+FFFD), cut into lines at LF with a
// CR before it removed; no empty final line for an output ending in LF.
std::vector<std::string> output_lines(std::string_view out);

// The label of a sound-server device name, e.g. "alsa_input.usb-Acme_Studio_Mic-00.analog-stereo"
// gives "Acme Studio Mic-00.analog-stereo".
std::string describe_sound_server_name(std::string_view name);

// Appends the entries of `pactl list short sources|sinks` output, of the given kind.
void parse_pactl_short(std::string_view out, std::string_view kind, std::vector<AudioDevice>& list);

// Appends the entries of `arecord -l` / `aplay -l` output, of the given kind, skipping hardware
// names already in `list`.
void parse_alsa_list(std::string_view out, std::string_view kind, std::vector<AudioDevice>& list);

// Runs the tools (sound server first, ALSA when it does not answer), each bounded by `timeout`.
// Defined in devices.cpp, next to the handler.
std::vector<AudioDevice> list_devices(std::chrono::milliseconds timeout);

// The JSON array of the reply.
std::string devices_to_json(const std::vector<AudioDevice>& list);

} // namespace corvane::web::api
