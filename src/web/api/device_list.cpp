/*
 * Turns the raw text of the audio listing tools into AudioDevice entries and then into JSON.
 * output_lines first replaces invalid UTF-8 and splits the text into lines, and both parsers read
 * from it. parse_pactl_short takes tab-separated rows and derives a readable description from each
 * sound-server name. parse_alsa_list turns "card N: … device M: …" lines into hw:N,M entries. Both
 * parsers append to a list the caller owns, and the ALSA parser skips any hw name the list already
 * holds.
 */
#include "web/api/device_list.hpp"

#include "common/text.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

namespace corvane::web::api {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD

std::string_view trim(std::string_view s) {
    return common::trim_unicode(s);
}

// Each maximal invalid subpart (a lead byte and the continuation bytes that still fit it)
// becomes one U+FFFD, as in the Unicode recommendation.
std::string to_utf8_lossy(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        auto b = static_cast<unsigned char>(in[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        // C2–DF start two-byte forms. E0 narrows the second byte to A0–BF to exclude overlong
        // forms, and ED narrows it to 80–9F to exclude surrogates. F0 and F4 bound four-byte forms
        // to U+10000–U+10FFFF. C0, C1, F5–FF and stray continuation bytes fall to the else branch.
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            lo = b == 0xE0 ? 0xA0 : 0x80;
            hi = b == 0xED ? 0x9F : 0xBF;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            lo = b == 0xF0 ? 0x90 : 0x80;
            hi = b == 0xF4 ? 0x8F : 0xBF;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t j = 1;
        // Stops at the first byte that does not fit or at the end of the input, so a truncated
        // sequence at the end becomes one replacement.
        for (; j <= need && i + j < in.size(); ++j) {
            auto c = static_cast<unsigned char>(in[i + j]);
            if (j == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF))
                break;
        }
        if (j > need) {
            out.append(in.substr(i, need + 1));
        } else {
            out += kReplacement;
        }
        // The byte that broke a sequence is not consumed. For example, "\xE2\x82A" gives one
        // U+FFFD for the two leading bytes, and then 'A' is read as a fresh start.
        i += j;
    }
    return out;
}

bool is_long_hex_run(std::string_view piece) {
    // A run of nine or more hex digits, such as a serial in a device name, ends the readable part.
    return piece.size() >= 9 && std::all_of(piece.begin(), piece.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// Unsigned 32-bit decimal: digits only, one optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view s) {
    if (s.starts_with('+'))
        s.remove_prefix(1);
    // The explicit digit check rejects signs other than a single leading "+", as well as spaces;
    // from_chars then refuses values above 4294967295.
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size())
        return std::nullopt;
    return v;
}

// Everything before the first `c` (all of `s` when there is none).
std::string_view before(std::string_view s, char c) {
    return s.substr(0, s.find(c));
}

} // namespace

std::vector<std::string> output_lines(std::string_view out) {
    auto text = to_utf8_lossy(out);
    std::vector<std::string> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        auto lf = rest.find('\n');
        auto line = rest.substr(0, lf);
        // CRLF endings lose their '\r'. A final "\n" adds no empty last line, because the loop
        // ends once `rest` is empty.
        if (lf != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        lines.emplace_back(line);
        if (lf == std::string_view::npos)
            break;
        rest.remove_prefix(lf + 1);
    }
    return lines;
}

std::string describe_sound_server_name(std::string_view name) {
    std::string_view stem = name;
    // Each prefix is stripped repeatedly, in list order. For example,
    // "alsa_output.usb-Desk_Mixer_0a1b2c3d4e5f_00.analog" leaves the stem
    // "Desk_Mixer_0a1b2c3d4e5f_00.analog", and the description becomes "Desk Mixer".
    for (std::string_view prefix : {"alsa_input.", "alsa_output.", "usb-", "platform-"})
        while (stem.starts_with(prefix))
            stem.remove_prefix(prefix.size());

    std::string taken;
    bool any = false;
    for (auto piece : common::split(stem, '_')) {
        if (is_long_hex_run(piece))
            break;
        if (any)
            taken += ' ';
        taken += piece;
        any = true;
    }
    if (any)
        return std::string(trim(taken));

    // Reached when nothing was taken, for instance when the first piece is already a hex run. The
    // fallback uses the stem up to its first '.', with underscores turned into spaces.
    std::string head(before(stem, '.'));
    std::replace(head.begin(), head.end(), '_', ' ');
    return std::string(trim(head));
}

void parse_pactl_short(std::string_view out, std::string_view kind,
                       std::vector<AudioDevice>& list) {
    for (const auto& line : output_lines(out)) {
        auto cols = common::split(line, '\t');
        // Columns 0, 1 and 3 become serial, name and spec; column 2 is not used.
        if (cols.size() < 4)
            continue;
        auto name = trim(cols[1]);
        list.push_back(AudioDevice{std::string(trim(cols[0])), std::string(name),
                                   describe_sound_server_name(name), std::string(trim(cols[3])),
                                   std::string(kind)});
    }
}

void parse_alsa_list(std::string_view out, std::string_view kind, std::vector<AudioDevice>& list) {
    constexpr std::string_view card_word = "card ";
    constexpr std::string_view device_word = "device ";
    for (const auto& line_text : output_lines(out)) {
        std::string_view line = line_text;
        if (!line.starts_with(card_word))
            continue;

        std::optional<std::uint32_t> card;
        auto card_part = trim(before(line, ':'));
        if (card_part.starts_with(card_word))
            card = parse_u32(trim(card_part.substr(card_word.size())));

        auto device_at = line.find(device_word);
        if (device_at == std::string_view::npos)
            continue;
        auto device_part = line.substr(device_at + device_word.size());
        // The device text is cut at any second "device " so that only the first device number is
        // read.
        device_part = device_part.substr(0, device_part.find(device_word));
        auto device = parse_u32(trim(before(device_part, ':')));
        if (!device || !card)
            continue;

        auto name = "hw:" + std::to_string(*card) + "," + std::to_string(*device);
        if (std::any_of(list.begin(), list.end(), [&](const auto& d) { return d.name == name; }))
            continue;

        std::string_view label;
        // The label is the text between the first and second colons, cut before '['. For example,
        // "card 1: Board [Board Audio], device 0: Analog [x]" gives hw:1,0 with the label "Board".
        if (auto colon = line.find(':'); colon != std::string_view::npos)
            label = before(line.substr(colon + 1), ':');
        label = trim(before(trim(label), '['));

        list.push_back(AudioDevice{name, name, std::string(label) + " (ALSA directo — headless)",
                                   "ALSA hw", std::string(kind)});
    }
}

std::string devices_to_json(const std::vector<AudioDevice>& list) {
    boost::json::array arr;
    // Each device becomes an object with the same five keys in a fixed order.
    arr.reserve(list.size());
    for (const auto& d : list)
        arr.push_back(boost::json::object{{"serial", d.serial},
                                          {"name", d.name},
                                          {"description", d.description},
                                          {"spec", d.spec},
                                          {"kind", d.kind}});
    return boost::json::serialize(arr);
}

} // namespace corvane::web::api
