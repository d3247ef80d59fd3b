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

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

// After the launch parser has removed its own quotes, a value that begins and ends with a double
// quote is read as GStreamer's quoted string form and unwrapped, and "NULL" as no string at all.
// Such texts are handed over in that quoted form, so that the property receives them unchanged.
std::string literal(std::string_view text) {
    bool wrapped = !text.empty() && text.front() == '"' && text.back() == '"';
    if (wrapped || text == "NULL")
        return '"' + escaped(text) + '"';
    return std::string(text);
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

std::string escape_quoted(std::string_view text) { return escaped(literal(text)); }

std::string property_value(std::string_view text) {
    auto value = literal(text);
    if (!needs_quotes(value))
        return value;
    return '"' + escaped(value) + '"';
}

std::string srt_encryption(const config::NetworkConfig& net) {
    if (!config::has_passphrase(net))
        return {};
    return " passphrase=" + property_value(*net.passphrase) + " pbkeylen=32";
}

std::string for_log(std::string_view description) {
    constexpr std::string_view key = "passphrase=";
    constexpr std::string_view mask = "***";
    std::string out;
    out.reserve(description.size());
    std::size_t pos = 0;
    while (pos < description.size()) {
        auto found = description.find(key, pos);
        if (found == std::string_view::npos)
            break;
        auto start = found + key.size();
        out.append(description.substr(pos, start - pos));
        auto end = start;
        if (end < description.size() && description[end] == '"') {
            // Quoted as property_value writes it: backslash escapes, up to the closing quote.
            for (++end; end < description.size() && description[end] != '"'; ++end)
                if (description[end] == '\\')
                    ++end;
            end = std::min(end + 1, description.size());
        } else {
            end = std::min(description.find(' ', end), description.size());
        }
        out.append(mask);
        pos = end;
    }
    out.append(description.substr(std::min(pos, description.size())));
    return out;
}

} // namespace corvane::pipeline::describe
