#pragma once
// What transmit and receive descriptions share: how a device name is read, and how an inserted
// text is kept inside one property value of the launch syntax.

#include <string>
#include <string_view>

namespace corvane::pipeline::describe {

enum class DeviceKind { Auto, Default, Alsa, Serial, Named };

// Decides by the already trimmed name.
DeviceKind classify(std::string_view trimmed);

// The property value as written into a description: unchanged when the launch parser reads it
// as one value, otherwise in double quotes with every double quote and backslash escaped.
std::string property_value(std::string_view text);

// The inside of a double-quoted value: every double quote and backslash escaped.
std::string escape_quoted(std::string_view text);

} // namespace corvane::pipeline::describe
