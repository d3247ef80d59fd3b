/*
 * Tests the settings JSON codec: from_json, to_json, to_json_pretty and to_json_public. Most
 * fixtures are made by editing one fixed default text, which is also the exact text expected for a
 * default record. Refused documents must give an error that starts with an expected prefix and
 * carries a line and column. Accepted documents are compared with a default record adjusted by a
 * per-case function, and many are written back and read again to check round trips.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

using namespace corvane::config;

namespace {

// This is the exact compact text to_json writes for a default AoipConfig, and the base every edit
// starts from.
const std::string kDefaultJson =
    R"({"mode":"rx","profile":"mpx","web_port":7171,"audio_in":"default","audio_out":"default",)"
    R"("network":{"destination_ip":"192.168.1.100","destination_port":5004,"listen_port":5004},)"
    R"("mpx":{"sample_rate":192000,"format":"S16LE","processing_samples":256,"jitter_buffer_ms":50,"target_fill_pct":50},)"
    R"("stereo":{"sample_rate":48000,"codec":"opus","bitrate_kbps":256,"jitter_buffer_ms":200},)"
    R"("mono":{"sample_rate":22050,"codec":"opus","bitrate_kbps":32,"jitter_buffer_ms":200},)"
    R"("autostart":true,"admin_password":"","version":"0.1.3"})";

// The default document with the first occurrence of `from` replaced by `to`.
std::string edit(std::string_view from, std::string_view to, std::string doc = kDefaultJson) {
    // Only the first occurrence is replaced. A fixture text that is not found throws, so a
    // mistyped edit fails the test instead of quietly leaving the document unchanged.
    auto at = doc.find(from);
    if (at == std::string::npos)
        throw std::logic_error("fixture text not found: " + std::string(from));
    return doc.replace(at, from.size(), to);
}

// The default record carries a version. A document read without one has none, so expectations
// start from defaults with the version reset.
AoipConfig defaults_without_version() {
    AoipConfig c;
    c.version.reset();
    return c;
}

} // namespace

TEST(ConfigJson, DefaultRecordWritesTheFixedCompactText) {
    EXPECT_EQ(to_json(AoipConfig{}), kDefaultJson);
    EXPECT_EQ(to_string(Mode::Both), "both");
    EXPECT_EQ(to_string(Profile::Stereo), "stereo");
    EXPECT_EQ(to_string(Codec::Flac), "flac");
}

TEST(ConfigJson, ReaderCases) {
    struct Case {
        const char* what;
        std::string json;
        std::string error; // expected error prefix; empty when the document must read
        std::function<void(AoipConfig&)> expect = [](AoipConfig&) {};
    };
    // The default document without the version member. Cases built on it expect
    // defaults_without_version unchanged except for their own edits.
    const std::string base = edit(R"(,"version":"0.1.3")", "");
    // The "version null" case edits the full document, so null must read as an absent version.
    const Case cases[] = {
        {"defaults", kDefaultJson, "", [](AoipConfig& c) { c.version = "0.1.3"; }},
        {"white space around", " \n\t" + kDefaultJson + "\r\n ", "",
         [](AoipConfig& c) { c.version = "0.1.3"; }},
        {"optional members absent", edit(R"(,"autostart":true,"admin_password":"")", "", base), "",
         [](AoipConfig&) {}},
        {"autostart false", edit(R"("autostart":true)", R"("autostart":false)", base), "",
         [](AoipConfig& c) { c.autostart = false; }},
        {"locale null",
         edit(R"("admin_password":"")", R"("admin_password":"","locale":null)", base), "",
         [](AoipConfig&) {}},
        {"version null", edit(R"("0.1.3")", "null"), "", [](AoipConfig&) {}},
        {"locale text",
         edit(R"("admin_password":"")", R"("admin_password":"","locale":"pt")", base), "",
         [](AoipConfig& c) { c.locale = "pt"; }},
        {"mono and stereo jitter buffers default to 200",
         edit(R"(,"jitter_buffer_ms":200})", "}", edit(R"(,"jitter_buffer_ms":200})", "}", base)),
         "", [](AoipConfig&) {}},
        {"limits of the integer ranges",
         edit(R"("web_port":7171)", R"("web_port":65535)",
              edit(R"("target_fill_pct":50)", R"("target_fill_pct":255)",
                   edit(R"("sample_rate":48000)", R"("sample_rate":4294967295)",
                        edit(R"("listen_port":5004)", R"("listen_port":-0)", base)))),
         "",
         [](AoipConfig& c) {
             // The cases show the integer limits: 65535 for a u16 port, 255 for the u8 fill, and
             // 4294967295 for a u32 rate.
             c.web_port = 65535;
             c.mpx.target_fill_pct = 255;
             c.stereo.sample_rate = 4294967295u;
             // The document has -0 here, which must read as port 0.
             c.network.listen_port = 0;
         }},
        {"every enumeration value",
         edit(R"("mode":"rx","profile":"mpx")", R"("mode":"both","profile":"mono")",
              edit(R"("codec":"opus")", R"("codec":"pcm")", base)),
         "",
         [](AoipConfig& c) {
             c.mode = Mode::Both;
             c.profile = Profile::Mono;
             c.stereo.codec = Codec::Pcm;
         }},
        {"unknown keys skipped at top level and in a sub-record",
         edit(R"("mode":"rx")", R"("foo":[{"a":[1,{"b":null}],"mode":"tx"}],"mode":"rx")",
              edit(R"("listen_port":5004)", R"("listen_port":5004,"foo":[{"x":{}}],"Mode":1.5e3)",
                   base)),
         "", [](AoipConfig&) {}},

        {"duplicate with equal values", edit(R"("mode":"rx")", R"("mode":"rx","mode":"rx")"),
         "duplicate field `mode` at line 1 column "},
        {"duplicate in a sub-record",
         edit(R"("listen_port":5004)", R"("listen_port":5004,"listen_port":1)"),
         "duplicate field `listen_port` at line 1 column "},
        {"missing fields name the first in declaration order",
         edit(R"("profile":"mpx","web_port":7171,)", ""),
         "missing field `profile` at line 1 column "},
        {"keys are case-sensitive", edit(R"("mode")", R"("Mode")"), "missing field `mode`"},
        {"mpx jitter buffer is required", edit(R"(,"jitter_buffer_ms":50)", ""),
         "missing field `jitter_buffer_ms` at line 1 column "},
        {"empty object", "{}", "missing field `mode` at line 1 column 2"},
        {"web port 70000", edit("7171", "70000"),
         "invalid value: integer `70000`, expected u16 at line 1 column "},
        {"target fill 256", edit(R"("target_fill_pct":50)", R"("target_fill_pct":256)"),
         "invalid value: integer `256`, expected u8"},
        {"negative sample rate", edit("192000", "-1"), "invalid value: integer `-1`, expected u32"},
        {"sample rate past 32 bits", edit("192000", "4294967296"),
         "invalid value: integer `4294967296`, expected u32"},
        {"integer past 64 bits", edit("192000", "123456789012345678901234567890"),
         "invalid value: integer `123456789012345678901234567890`, expected u32"},
        {"whole number with a fraction", edit("192000", "192000.0"),
         "invalid type: floating point `192000.0`, expected u32"},
        {"whole number with an exponent", edit("192000", "1.92e5"),
         "invalid type: floating point `1.92e5`, expected u32"},
        {"mode in capitals", edit(R"("rx")", R"("TX")"),
         "unknown variant `TX`, expected one of `tx`, `rx`, `both` at line 1 column "},
        {"codec in capitals", edit(R"("opus")", R"("OPUS")"),
         "unknown variant `OPUS`, expected one of `opus`, `aac`, `mp3`, `flac`, `pcm`"},
        {"profile as a number", edit(R"("mpx",)", "2,"),
         "invalid type: integer `2`, expected one of `mono`, `stereo`, `mpx`"},
        {"port as a string", edit("7171", R"("7171")"),
         "invalid type: string \"7171\", expected u16"},
        {"autostart as a string", edit(R"("autostart":true)", R"("autostart":"yes")"),
         "invalid type: string \"yes\", expected a boolean"},
        {"text as null", edit(R"("audio_in":"default")", R"("audio_in":null)"),
         "invalid type: null, expected a string"},
        {"locale as a number", edit(R"("admin_password":"")", R"("admin_password":"","locale":1)"),
         "invalid type: integer `1`, expected a string or null"},
        {"sub-record as a scalar",
         edit(
             R"("network":{"destination_ip":"192.168.1.100","destination_port":5004,"listen_port":5004})",
             R"("network":5)"),
         "invalid type: integer `5`, expected struct NetworkConfig"},
        {"sub-record as an array",
         edit(
             R"("mono":{"sample_rate":22050,"codec":"opus","bitrate_kbps":32,"jitter_buffer_ms":200})",
             R"("mono":[])"),
         "invalid type: sequence, expected struct MonoConfig"},
        {"scalar field as an object", edit("7171", "{}"), "invalid type: map, expected u16"},
        {"document is an array", "[]",
         "invalid type: sequence, expected struct AoipConfig at line 1 column 1"},
        {"document is a string", R"("x")",
         "invalid type: string \"x\", expected struct AoipConfig"},
        {"trailing comma", edit("}", ",}"), "syntax error at line 1 column "},
        {"data after the document", kDefaultJson + " {}", "extra data at line 1 column "},
        {"empty text", "", "incomplete JSON at line 1 column 0"},
        {"cut short", kDefaultJson.substr(0, 40), "incomplete JSON at line 1 column 40"},
        {"byte-order mark", "\xEF\xBB\xBF" + kDefaultJson, "syntax error at line 1 column 1"},
        {"invalid UTF-8 in a text", edit(R"("default")", "\"\xC3(\""), "syntax error"},
        {"malformed unknown value", edit(R"("mode":"rx")", R"("foo":[1,],"mode":"rx")"),
         "syntax error"},
    };
    // Before any comparison, each case names itself in the failure trace.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = from_json(c.json);
        if (c.error.empty()) {
            // On an unexpected failure, the parser's message is printed.
            ASSERT_TRUE(got.has_value()) << got.error();
            AoipConfig want = defaults_without_version();
            c.expect(want);
            EXPECT_EQ(*got, want);
        } else {
            ASSERT_FALSE(got.has_value());
            // Only a prefix is compared, because most expected texts stop before the column
            // number.
            EXPECT_EQ(got.error().substr(0, c.error.size()), c.error) << got.error();
            // Every refusal, whatever its kind, has to carry a position.
            EXPECT_NE(got.error().find(" at line "), std::string::npos) << got.error();
        }
    }
}

TEST(ConfigJson, ErrorPositionCountsLinesAndColumns) {
    auto got = from_json("{\n  \"mode\": \"TX\"\n}");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(),
              "unknown variant `TX`, expected one of `tx`, `rx`, `both` at line 2 column 14");

    got = from_json("{\n  \"mode\": \"tx\",\n  \"mode\": \"tx\"\n}");
    ASSERT_FALSE(got);
    // A duplicate is reported at the end of the repeated key: column 8 is the closing quote of the
    // second "mode".
    EXPECT_EQ(got.error(), "duplicate field `mode` at line 3 column 8");

    got = from_json("{\n  \"mode\": \"tx\"\n}");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "missing field `profile` at line 3 column 1");
}

TEST(ConfigJson, WrittenRecordsReadBackEqual) {
    // Record 0 stays at the defaults. The others change the version, locale, extreme numbers, odd
    // texts and the remaining enumeration values.
    std::vector<AoipConfig> records(4);
    records[1].version.reset();
    records[1].locale = "es";

    auto& odd = records[2];
    odd.mode = Mode::Tx;
    odd.profile = Profile::Stereo;
    odd.web_port = 65535;
    odd.audio_in = "alsa_input.usb-\"Focusrite\"\\Scarlett 2i2";
    odd.audio_out = "Señal de salida — São Paulo ☃ 🎵";
    odd.network = {.destination_ip = "127.0.0.1",
                   .destination_port = 0,
                   .listen_port = 65535,
                   .passphrase = "frase \"con\" comillas \\ y ñ"};
    odd.mpx = {0, "F32LE", 4294967295u, 1, 255};
    odd.stereo = {44100, Codec::Flac, 0, 4294967295u};
    odd.mono = {8000, Codec::Mp3, 64, 0};
    odd.autostart = false;
    odd.admin_password = "tab\there\nline\r\x01\x1f\x7f/end";
    odd.locale = "";
    odd.latency_mode = LatencyMode::Low;
    odd.network.srt_latency_ms = 8000;

    auto& control = records[3];
    control.mode = Mode::Both;
    control.profile = Profile::Mono;
    control.mono.codec = Codec::Aac;
    control.stereo.codec = Codec::Pcm;
    // The explicit length keeps the leading NUL byte, which a constructor from a plain character
    // pointer would stop at.
    control.audio_in = std::string("\0nul", 4);
    control.version = "9.9.9-\"rc\"";
    control.latency_mode = LatencyMode::Standard;
    control.network.srt_latency_ms = 20;

    for (const auto& r : records) {
        // Each record must survive both the compact form and the pretty form.
        for (const auto& text : {to_json(r), to_json_pretty(r)}) {
            SCOPED_TRACE(text);
            auto back = from_json(text);
            ASSERT_TRUE(back.has_value()) << back.error();
            EXPECT_EQ(*back, r);
        }
    }
}

TEST(ConfigJson, TextsEscapeOnlyQuotesBackslashesAndControlCharacters) {
    AoipConfig c;
    c.audio_in = "a\"b\\c/d\x01\x1f\b\f\n\r\tñ€";
    auto json = to_json(c);
    EXPECT_NE(json.find(R"("audio_in":"a\"b\\c/d\u0001\u001f\b\f\n\r\tñ€")"), std::string::npos)
        << json;
    // The pretty form must not escape ñ either.
    EXPECT_EQ(to_json_pretty(c).find("\\u00f1"), std::string::npos);
}

TEST(ConfigJson, AbsentOptionalMembersAreLeftOut) {
    AoipConfig c;
    c.version.reset();
    auto json = to_json(c);
    EXPECT_EQ(json.find("version"), std::string::npos);
    EXPECT_EQ(json.find("locale"), std::string::npos);
    EXPECT_EQ(json.find("null"), std::string::npos);
    // Absent optional members are left out rather than written as null, so the text ends with
    // admin_password.
    EXPECT_TRUE(json.ends_with(R"("admin_password":""})")) << json;
}

// Second paths and forward error correction: optional members of "network", read, written back
// and checked against each other and the profile.
TEST(ConfigJson, LinkProtection) {
    const std::string net =
        R"("network":{"destination_ip":"192.168.1.100","destination_port":5004,"listen_port":5004})";
    // Inserts `extra` before the closing brace of the network object and sets the profile. The
    // profile defaults to mpx, the only profile that accepts FEC.
    auto with = [&](std::string_view extra, std::string_view profile = "mpx") {
        // The copy drops the network object's closing brace so members can be appended before it
        // is put back.
        std::string members(net.substr(0, net.size() - 1));
        members += extra;
        members += '}';
        return edit(R"("profile":"mpx")", "\"profile\":\"" + std::string(profile) + "\"",
                    edit(net, members));
    };
    struct Case {
        const char* what;
        std::string json;
        std::string error; // expected error prefix; empty when the document must read
        std::function<void(NetworkConfig&)> expect = [](NetworkConfig&) {};
    };
    // The cases show the FEC limits: 1 to 20 columns, 0 or at least 4 rows, and at most 100
    // packets in all. For example, 5×20 passes and 11×10 is refused.
    const Case cases[] = {
        {"fec 10 x 10", with(R"(,"fec":{"columns":10,"rows":10})"), "",
         [](NetworkConfig& n) { n.fec = FecConfig{10, 10}; }},
        {"row repair only, smallest and largest matrices",
         with(R"(,"fec":{"rows":0,"columns":1})"), "",
         [](NetworkConfig& n) { n.fec = FecConfig{1, 0}; }},
        {"fec 5 x 20", with(R"(,"fec":{"columns":5,"rows":20})"), "",
         [](NetworkConfig& n) { n.fec = FecConfig{5, 20}; }},
        {"fec null reads as absent", with(R"(,"fec":null)"), ""},
        {"second paths on other ports",
         with(R"(,"secondary_destination_port":5010,"secondary_listen_port":5010)", "stereo"), "",
         [](NetworkConfig& n) {
             n.secondary_destination_port = 5010;
             n.secondary_listen_port = 5010;
         }},
        {"second path to another host on the same port",
         with(R"(,"secondary_destination_ip":"10.0.0.2","secondary_destination_port":5004)"), "",
         [](NetworkConfig& n) {
             n.secondary_destination_ip = "10.0.0.2";
             n.secondary_destination_port = 5004;
         }},
        {"both together, ports six apart",
         with(R"(,"secondary_destination_port":5010,"secondary_listen_port":4998,)"
              R"("fec":{"columns":4,"rows":4})"),
         "",
         [](NetworkConfig& n) {
             n.secondary_destination_port = 5010;
             n.secondary_listen_port = 4998;
             n.fec = FecConfig{4, 4};
         }},

        {"fec on an SRT profile", with(R"(,"fec":{"columns":10,"rows":10})", "stereo"),
         "`network.fec` solo se admite con el perfil mpx"},
        {"fec on mono", with(R"(,"fec":{"columns":10,"rows":10})", "mono"), "`network.fec` "},
        {"no columns", with(R"(,"fec":{"columns":0,"rows":4})"),
         "`network.fec.columns` fuera de rango: 0"},
        {"too many columns", with(R"(,"fec":{"columns":21,"rows":4})"),
         "`network.fec.columns` fuera de rango: 21"},
        {"three rows", with(R"(,"fec":{"columns":10,"rows":3})"),
         "`network.fec.rows` fuera de rango: 3"},
        {"matrix over 100 packets", with(R"(,"fec":{"columns":11,"rows":10})"),
         "`network.fec` supera los 100 paquetes"},
        {"rows missing", with(R"(,"fec":{"columns":10})"), "missing field `rows`"},
        {"matrix as a number", with(R"(,"fec":10)"),
         "invalid type: integer `10`, expected struct FecConfig"},
        {"no room for the repair ports",
         edit(R"("destination_port":5004)", R"("destination_port":65532)",
              with(R"(,"fec":{"columns":10,"rows":10})")),
         "`network.destination_port` no deja sitio a los flujos FEC"},
        {"receiver without room for the repair ports",
         edit(R"("listen_port":5004)", R"("listen_port":65535)",
              with(R"(,"fec":{"columns":10,"rows":10})")),
         "`network.listen_port` no deja sitio"},
        {"second destination equal to the first",
         with(R"(,"secondary_destination_ip":"192.168.1.100","secondary_destination_port":5004)"),
         "`network.secondary_destination_port` repite el camino principal"},
        {"second port alone means the same host", with(R"(,"secondary_destination_port":5004)"),
         "`network.secondary_destination_port` repite"},
        {"second port on a repair port of the first",
         with(R"(,"secondary_destination_port":5008,"fec":{"columns":10,"rows":10})"),
         "`network.secondary_destination_port` repite"},
        {"second address without a port", with(R"(,"secondary_destination_ip":"10.0.0.2")"),
         "falta `network.secondary_destination_port`"},
        {"second destination port 0", with(R"(,"secondary_destination_port":0)"),
         "`network.secondary_destination_port` fuera de rango: 0"},
        {"second listen port equal to the first", with(R"(,"secondary_listen_port":5004)"),
         "`network.secondary_listen_port` repite el camino principal"},
        {"second listen port on a repair port",
         with(R"(,"secondary_listen_port":5006,"fec":{"columns":10,"rows":0})"),
         "`network.secondary_listen_port` repite"},
        {"second listen port 0", with(R"(,"secondary_listen_port":0)"),
         "`network.secondary_listen_port` fuera de rango: 0"},
        {"second listen port past 16 bits", with(R"(,"secondary_listen_port":70000)"),
         "invalid value: integer `70000`, expected u16"},
        {"second listen port high with fec",
         with(R"(,"secondary_listen_port":65533,"fec":{"columns":10,"rows":10})"),
         "`network.secondary_listen_port` no deja sitio"},
        {"duplicate second port",
         with(R"(,"secondary_listen_port":5010,"secondary_listen_port":5010)"),
         "duplicate field `secondary_listen_port`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = from_json(c.json);
        if (c.error.empty()) {
            ASSERT_TRUE(got.has_value()) << got.error();
            NetworkConfig want;
            c.expect(want);
            // Only the network record is compared here. The round trip below then checks the whole
            // record in both written forms.
            EXPECT_EQ(got->network, want);
            for (const auto& text : {to_json(*got), to_json_pretty(*got)}) {
                auto back = from_json(text);
                ASSERT_TRUE(back.has_value()) << back.error();
                EXPECT_EQ(*back, *got);
            }
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().substr(0, c.error.size()), c.error) << got.error();
            EXPECT_NE(got.error().find(" at line "), std::string::npos) << got.error();
        }
    }
}

TEST(ConfigJson, ProtectionMembersWrittenAfterTheLinkFields) {
    // The protection members are given in scrambled order to show that the output order does not
    // depend on the input order.
    auto read = from_json(edit(
        R"("listen_port":5004})",
        R"("fec":{"rows":4,"columns":10},"secondary_listen_port":5010,"listen_port":5004,)"
        R"("secondary_destination_port":5010,"secondary_destination_ip":"10.0.0.2"})"));
    ASSERT_TRUE(read.has_value()) << read.error();
    // Output order is the link fields first, then the second destination address, the second
    // destination port and the second listen port, then fec with columns before rows.
    EXPECT_NE(to_json(*read).find(
                  R"("network":{"destination_ip":"192.168.1.100","destination_port":5004,)"
                  R"("listen_port":5004,"secondary_destination_ip":"10.0.0.2",)"
                  R"("secondary_destination_port":5010,"secondary_listen_port":5010,)"
                  R"("fec":{"columns":10,"rows":4}},"mpx")"),
              std::string::npos)
        << to_json(*read);
}

// The low-latency settings are optional: absent they leave the record (and so every text written
// from it) as before; present they are range-checked, and a refusal names the field.
TEST(ConfigJson, LatencySettings) {
    struct Case {
        const char* what;
        std::string network_tail; // appended inside "network"
        std::string top_tail;     // appended at the top level
        std::string error;        // expected error prefix; empty when the document must read
        // Left empty unless the case sets it, matching a document where the member is absent or
        // null.
        std::optional<LatencyMode> mode = std::nullopt;
        std::optional<std::uint32_t> srt = std::nullopt;
    };
    const Case cases[] = {
        {"both absent", "", "", ""},
        {"both null", R"(,"srt_latency_ms":null)", R"(,"latency_mode":null)", ""},
        {"standard kept as given", "", R"(,"latency_mode":"standard")", "", LatencyMode::Standard},
        {"low at the lower limit", R"(,"srt_latency_ms":20)", R"(,"latency_mode":"low")", "",
         LatencyMode::Low, 20},
        {"upper limit", R"(,"srt_latency_ms":8000)", "", "", std::nullopt, 8000},
        {"below the range", R"(,"srt_latency_ms":19)", "",
         "invalid value: integer `19`, expected `srt_latency_ms` from 20 to 8000 at line 1"},
        {"above the range", R"(,"srt_latency_ms":8001)", "",
         "invalid value: integer `8001`, expected `srt_latency_ms` from 20 to 8000"},
        {"zero", R"(,"srt_latency_ms":0)", "", "invalid value: integer `0`, expected `srt_latency_ms`"},
        {"negative", R"(,"srt_latency_ms":-120)", "", "invalid value: integer `-120`, expected u32"},
        {"past 32 bits", R"(,"srt_latency_ms":4294967316)", "",
         "invalid value: integer `4294967316`, expected u32"},
        {"fraction", R"(,"srt_latency_ms":120.5)", "",
         "invalid type: floating point `120.5`, expected u32"},
        {"latency as a string", R"(,"srt_latency_ms":"120")", "",
         "invalid type: string \"120\", expected u32"},
        {"mode in capitals", "", R"(,"latency_mode":"LOW")",
         "unknown variant `LOW`, expected one of `standard`, `low`"},
        {"mode as a boolean", "", R"(,"latency_mode":true)",
         "invalid type: boolean `true`, expected one of `standard`, `low`"},
        {"mode twice", "", R"(,"latency_mode":"low","latency_mode":"low")",
         "duplicate field `latency_mode`"},
    };
    // For each case, srt_latency_ms goes into the network object and latency_mode goes after the
    // version at the top level.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto doc = edit(R"("listen_port":5004)", R"("listen_port":5004)" + c.network_tail);
        doc = edit(R"("version":"0.1.3")", R"("version":"0.1.3")" + c.top_tail, doc);
        auto got = from_json(doc);
        if (!c.error.empty()) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().substr(0, c.error.size()), c.error) << got.error();
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error();
        // These documents keep their version, so the full default record is the expected base
        // here.
        AoipConfig want;
        want.latency_mode = c.mode;
        want.network.srt_latency_ms = c.srt;
        EXPECT_EQ(*got, want);
    }

    // Present values go last in their objects; the rest of the text is untouched.
    AoipConfig low;
    low.latency_mode = LatencyMode::Low;
    low.network.srt_latency_ms = 40;
    auto want = edit(R"("listen_port":5004)", R"("listen_port":5004,"srt_latency_ms":40)");
    want = edit(R"("version":"0.1.3")", R"("version":"0.1.3","latency_mode":"low")", want);
    EXPECT_EQ(to_json(low), want);
    EXPECT_EQ(to_string(LatencyMode::Low), "low");
}

TEST(ConfigJson, PassphraseIsOptionalAndHeldToTheSrtLengths) {
    const std::string ten(10, 'p'), seventy_nine(79, 'p');
    struct Case {
        // Accepted lengths are 10 to 79 bytes. An empty string reads as present but empty, while
        // null or an absent member reads as none.
        std::string member; // inserted after "listen_port":5004
        std::optional<std::string> read;
        std::string error; // start of the error text; empty when the document reads
    } cases[] = {
        {"", std::nullopt, ""},
        {R"(,"passphrase":null)", std::nullopt, ""},
        {R"(,"passphrase":"")", "", ""},
        {R"(,"passphrase":")" + ten + "\"", ten, ""},
        {R"(,"passphrase":")" + seventy_nine + "\"", seventy_nine, ""},
        {R"(,"passphrase":"with \"quotes\" and \\ !")", "with \"quotes\" and \\ !", ""},
        {R"(,"passphrase":")" + std::string(9, 'p') + "\"", {},
         "invalid length 9 for `passphrase`, expected 10 to 79 bytes at line 1 column "},
        {R"(,"passphrase":")" + std::string(80, 'p') + "\"", {},
         "invalid length 80 for `passphrase`"},
        {R"(,"passphrase":"tab\tin the middle")", {}, "invalid control character in `passphrase`"},
        {R"(,"passphrase":12345678901)", {}, "invalid type: integer `12345678901`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        auto doc = edit(R"("listen_port":5004)", R"("listen_port":5004)" + c.member);
        auto read = from_json(doc);
        if (!c.error.empty()) {
            ASSERT_FALSE(read.has_value());
            EXPECT_TRUE(read.error().starts_with(c.error)) << read.error();
            continue;
        }
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(read->network.passphrase, c.read);
        // The result of reading the written text must equal the first read, error state included.
        EXPECT_EQ(from_json(to_json(*read)), read); // the file form keeps it
    }
}

TEST(ConfigJson, ConsoleFormNeverCarriesTheSecrets) {
    AoipConfig c;
    // With no secrets set, the public form is identical to the file form.
    EXPECT_EQ(to_json_public(c), kDefaultJson); // nothing set: the very same text

    // A set admin password still comes out as the default empty text.
    c.admin_password = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$aGFzaGhhc2hoYXNoaGFzaA";
    c.network.passphrase = "secreto-del-enlace";
    auto text = to_json_public(c);
    // The passphrase is replaced by "passphrase_set":true, placed after listen_port.
    EXPECT_EQ(text, edit(R"("listen_port":5004)", R"("listen_port":5004,"passphrase_set":true)"));
    EXPECT_EQ(text.find("secreto"), std::string::npos);
    EXPECT_EQ(text.find("argon2"), std::string::npos);

    // An empty passphrase counts as none, so the marker is left out again.
    c.network.passphrase = ""; // empty means none
    EXPECT_EQ(to_json_public(c), kDefaultJson);
}
