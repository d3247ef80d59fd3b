#pragma once
// What transmit and receive descriptions share: how a device name is read, and how an inserted
// text is kept inside one property value of the launch syntax.

#include "config/config.hpp"

#include <string>
#include <string_view>

namespace corvane::pipeline::describe {

enum class DeviceKind { Auto, Default, Alsa, Serial, Named };

// Decides by the already trimmed name.
DeviceKind classify(std::string_view trimmed);

// The property value as written into a description: unchanged when the launch parser reads it
// as one value, otherwise in double quotes with every double quote and backslash escaped.
std::string property_value(std::string_view text);

// The inside of a value that the description already encloses in double quotes: every double
// quote and backslash escaped.
std::string escape_quoted(std::string_view text);

// The properties that encrypt an SRT element with the link's passphrase (AES, 32-byte key),
// with a leading space; empty when the link is not encrypted.
std::string srt_encryption(const config::NetworkConfig& net);

// The description as it may be logged: the value of every `passphrase=` property replaced by
// "***". The engine logs descriptions only through this.
std::string for_log(std::string_view description);

} // namespace corvane::pipeline::describe
