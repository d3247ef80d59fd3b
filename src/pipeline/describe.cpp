#include "pipeline/describe.hpp"

#include "common/text.hpp"

#include <algorithm>

namespace corvane::pipeline::describe {
namespace {

bool starts_with_white_space(std::string_view s) {
    return !s.empty() && common::trim_unicode(s).data() != s.data();
}

bool needs_quotes(std::string_view text) {
    // An empty value would let the parser take the next "name=value" as the value.
    if (text.empty())
        return true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\\' || c == '!')
            return true;
        if ((c & 0xC0) != 0x80 && starts_with_white_space(text.substr(i)))
            return true;
    }
    return false;
}

} // namespace

DeviceKind classify(std::string_view trimmed) {
    if (trimmed == "auto")
        return DeviceKind::Auto;
    if (trimmed.empty() || trimmed == "pulse" || trimmed == "default")
        return DeviceKind::Default;
    if (trimmed.starts_with("hw:") || trimmed.starts_with("plughw:") || trimmed.starts_with("dmix:"))
        return DeviceKind::Alsa;
    if (std::ranges::all_of(trimmed, [](char c) { return c >= '0' && c <= '9'; }))
        return DeviceKind::Serial;
    return DeviceKind::Named;
}

std::string escape_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

std::string property_value(std::string_view text) {
    if (!needs_quotes(text))
        return std::string(text);
    return '"' + escape_quoted(text) + '"';
}

} // namespace corvane::pipeline::describe
