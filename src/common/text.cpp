/*
 * Trims Unicode white space from both ends of UTF-8 text and splits text at a separator byte,
 * returning views into the input. decode_at reads one sequence from its lead byte and checks its
 * continuation bytes. trim_unicode steps forward from the start and back from the end, stopping at
 * the first code point that is not white space or cannot be decoded.
 */
#include "common/text.hpp"

#include <cstdint>
#include <optional>

namespace corvane::common {
namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

struct Decoded {
    char32_t c;
    std::size_t len;
};

// Decodes the code point starting at s[i]; nothing for an invalid sequence.
std::optional<Decoded> decode_at(std::string_view s, std::size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead-byte patterns 0xxxxxxx, 110xxxxx, 1110xxxx and 11110xxx give lengths 1 to 4. A
    // continuation byte or 0xF8 and above gives 0 and counts as invalid, as does a sequence that
    // runs past the end.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size())
        return std::nullopt;
    // Keeps the lead byte's payload bits. Example: C2 A0 gives 0x02, then (0x02 << 6) | 0x20 =
    // 0xA0, the no-break space, which is trimmed.
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        auto cb = static_cast<unsigned char>(s[i + k]);
        if ((cb & 0xC0) != 0x80)
            return std::nullopt;
        c = (c << 6) | (cb & 0x3F);
    }
    return Decoded{c, len};
}

} // namespace

std::string_view trim_unicode(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        auto d = decode_at(s, begin);
        if (!d || !is_white_space(d->c))
            break;
        begin += d->len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        // Walks back over 10xxxxxx continuation bytes, but never past `begin`.
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        auto d = decode_at(s, start);
        // Requiring the sequence to end exactly at `end` makes stray continuation bytes stop the
        // trimming instead of being skipped.
        if (!d || start + d->len != end || !is_white_space(d->c))
            break;
        end = start;
    }
    // The result views `s` and lives no longer than it.
    return s.substr(begin, end - begin);
}

// At the last piece pos is npos, and substr takes the rest. A trailing separator gives an empty
// last piece, so "a," gives "a" and "".
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto pos = s.find(sep, start);
        parts.push_back(s.substr(start, pos - start));
        if (pos == std::string_view::npos)
            return parts;
        start = pos + 1;
    }
}

} // namespace corvane::common
