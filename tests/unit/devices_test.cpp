/*
 * Tests audio device discovery, where list_devices probes `pactl info` and then lists sources and
 * sinks, or falls back to `arecord -l` and `aplay -l` when the probe fails or is killed.
 * get_devices wraps that list as a JSON reply. The StubTools fixture makes PATH a directory of
 * logging shell stubs, so each test checks both the devices returned and the exact tools called,
 * in order. Pure tests pin name descriptions, ALSA line parsing, line splitting with UTF-8 repair
 * and JSON escaping. One test talks to a real sound server only when PULSE_SERVER is set.
 */
#include "binary.hpp"
#include "temp_home.hpp"
#include "web/api/api.hpp"
#include "web/api/device_list.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace api = corvane::web::api;
using api::AudioDevice;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace corvane::web::api {
// Lets gtest print both sides of a failed device comparison, in the same field order as the brace
// initialisers below.
void PrintTo(const AudioDevice& d, std::ostream* os) {
    *os << "{" << d.serial << " | " << d.name << " | " << d.description << " | " << d.spec << " | "
        << d.kind << "}";
}
} // namespace corvane::web::api

namespace {

// One answer of a stub tool: the arguments it matches, what it prints, how it exits.
struct Answer {
    // Compared with the stub's "$*", which is every argument joined by single spaces, as a quoted
    // and so literal case pattern.
    std::string args;
    std::string out;
    int status = 0;
    // When set, the stub prints nothing and sleeps 30 seconds instead, to exercise the time-out.
    bool hang = false;
};

// A directory of stub sound tools that becomes the whole PATH, so the real tools stay out of
// sight; every call is logged as "<tool> <args>".
class StubTools : public ::testing::Test {
  protected:
    StubTools() { fs::create_directory(bin_dir()); }

    // The generated script first appends "<tool> <args>" to the log, then picks the answer whose
    // args match exactly. Answer i's output lives in the file "<tool>.i" and is printed with cat.
    void stub(const std::string& tool, const std::vector<Answer>& answers) {
        std::ostringstream sh;
        sh << "printf '%s\\n' \"" << tool << " $*\" >> '" << log_path().string()
           << "'\ncase \"$*\" in\n";
        for (std::size_t i = 0; i < answers.size(); ++i) {
            auto out = dir_.path() / (tool + "." + std::to_string(i));
            // Keeping output in a file means tabs, \r, quotes and invalid bytes reach the caller
            // byte for byte, with no shell quoting.
            std::ofstream(out, std::ios::binary) << answers[i].out;
            sh << "'" << answers[i].args << "') ";
            if (answers[i].hang)
                sh << "exec /bin/sleep 30;;\n";
            else
                sh << "/bin/cat '" << out.string() << "'; exit " << answers[i].status << ";;\n";
        }
        // Any argument list not given an answer prints nothing and fails with status 1.
        sh << "esac\nexit 1\n";
        corvane::test::write_script(bin_dir(), tool, sh.str());
    }

    std::string calls() const { return corvane::test::read_file(log_path()); }

    fs::path bin_dir() const { return dir_.path() / "bin"; }
    fs::path log_path() const { return dir_.path() / "calls.log"; }

    // Members are built in declaration order, so dir_ exists before path_ calls bin_dir(). The
    // constructor body then creates bin.
    corvane::test::TempDir dir_{"corvane-devices"};
    // PATH holds only the stub directory, which is why the scripts call /bin/sleep and /bin/cat by
    // absolute path.
    corvane::test::ScopedEnv path_{"PATH", bin_dir().string()};
};

const std::string kArecord = "**** List of CAPTURE Hardware Devices ****\n"
                             "card 1: Device [USB Audio Device], device 0: USB Audio [USB Audio]\n"
                             "  Subdevices: 1/1\n"
                             "  Subdevice #0: subdevice #0\n";

// Card 1 device 0 also appears in kArecord, so a fallback sees it twice.
const std::string kAplay = "**** List of PLAYBACK Hardware Devices ****\n"
                           "card 0: PCH [HDA Intel PCH], device 3: HDMI 0 [HDMI 0]\n"
                           "  Subdevices: 1/1\n"
                           "card 1: Device [USB Audio Device], device 0: USB Audio [USB Audio]\n"
                           "  Subdevices: 1/1\n";

// Builds the entry the ALSA fallback is expected to give: the hw id is both serial and name, the
// card name goes into the fixed description, and spec is "ALSA hw".
AudioDevice alsa(std::string name, std::string label, std::string kind) {
    return {name, name, label + " (ALSA directo — headless)", "ALSA hw", kind};
}

} // namespace

TEST_F(StubTools, SoundServerListsSourcesThenSinksAndNeverRunsAlsa) {
    stub("pactl", {{"info", "Server Name: pulseaudio\n"},
                   {"list short sources",
                    "0\talsa_input.usb-Acme_Studio_Mic-00.analog-stereo\tmodule-alsa-card.c\t"
                    "s16le 2ch 48000Hz\tSUSPENDED\r\n"
                    "1\talsa_output.pci-0000_00_1f.3.analog-stereo.monitor\tmodule-alsa-card.c\t"
                    "s16le 2ch 44100Hz\tIDLE\n"
                    "2\tthree\tcolumns\n"
                    " 3 \t\t\t float32le 1ch 48000Hz \n"},
                   {"list short sinks",
                    "7\talsa_output.usb-Acme_Mic_0123456789ab_00.mono\tmodule-alsa-card.c\t"
                    "s16le 1ch 48000Hz\tRUNNING"}});
    stub("arecord", {{"-l", kArecord}});
    stub("aplay", {{"-l", kAplay}});

    // The row with only three columns is dropped. Row 3 is trimmed and has an empty name, so its
    // description is empty too. The fifth column (state) and the trailing \r are not kept, and
    // spec is the fourth column.
    std::vector<AudioDevice> expected = {
        {"0", "alsa_input.usb-Acme_Studio_Mic-00.analog-stereo", "Acme Studio Mic-00.analog-stereo",
         "s16le 2ch 48000Hz", "source"},
        {"1", "alsa_output.pci-0000_00_1f.3.analog-stereo.monitor",
         "pci-0000 00 1f.3.analog-stereo.monitor", "s16le 2ch 44100Hz", "source"},
        {"3", "", "", "float32le 1ch 48000Hz", "source"},
        {"7", "alsa_output.usb-Acme_Mic_0123456789ab_00.mono", "Acme Mic", "s16le 1ch 48000Hz",
         "sink"},
    };
    EXPECT_EQ(api::list_devices(2s), expected);
    EXPECT_EQ(calls(), "pactl info\npactl list short sources\npactl list short sinks\n");
}

TEST_F(StubTools, SoundServerThatListsNothingStillKeepsAlsaOut) {
    // A successful info probe commits to the sound server, even when sinks fail and nothing is
    // listed.
    stub("pactl", {{"info", ""}, {"list short sources", ""}, {"list short sinks", "", 1}});
    stub("arecord", {{"-l", kArecord}});
    EXPECT_TRUE(api::list_devices(2s).empty());
    EXPECT_EQ(calls().find("arecord"), std::string::npos);
}

TEST_F(StubTools, FailingProbeFallsBackToAlsaWithDuplicatesListedOnceAsSource) {
    stub("pactl", {{"info", "Connection failure: Connection refused\n", 1}});
    stub("arecord", {{"-l", kArecord}});
    stub("aplay", {{"-l", kAplay, 1}}); // exit status is not looked at

    // hw:1,0 is kept only once, as the source from arecord, while hw:0,3 comes only from aplay.
    std::vector<AudioDevice> expected = {alsa("hw:1,0", "Device", "source"),
                                         alsa("hw:0,3", "PCH", "sink")};
    EXPECT_EQ(api::list_devices(2s), expected);
    EXPECT_EQ(calls(), "pactl info\narecord -l\naplay -l\n");
}

TEST_F(StubTools, MissingToolsGiveAnEmptyArray) {
    // No stub exists yet, so no tool can run; the reply is still 200 with an empty JSON array.
    auto reply = api::get_devices();
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_EQ(reply.body, "[]");

    // The probe fails and there are no ALSA stubs, so both paths find nothing.
    stub("pactl", {{"info", "", 1}}); // no sound server, no ALSA tools either
    EXPECT_EQ(api::get_devices().body, "[]");
}

TEST_F(StubTools, HungToolIsCutOffByTheTimeOut) {
    stub("pactl", {{"info", "", 0, true}});
    stub("arecord", {{"-l", kArecord}});
    auto start = std::chrono::steady_clock::now();
    // The stub would sleep 30 s. The 10 s bound below only proves the 300 ms limit cut it off long
    // before that.
    auto list = api::list_devices(300ms);
    // A killed probe counts as no sound server.
    EXPECT_EQ(list, std::vector<AudioDevice>{alsa("hw:1,0", "Device", "source")});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    // Here the probe succeeds and only the sources listing hangs, so that listing is lost but the
    // sinks are still reported.
    stub("pactl",
         {{"info", ""}, {"list short sources", "", 0, true}, {"list short sinks", "4\tx\ty\tz\n"}});
    // The third column, "y", is ignored and the fourth becomes spec. A name with nothing to strip
    // describes itself.
    EXPECT_EQ(api::list_devices(300ms), (std::vector<AudioDevice>{{"4", "x", "x", "z", "sink"}}));
}

// Underscores become spaces, and one leading underscore is dropped. For example,
// "Acme_Mic_0123456789ab_00.mono" loses its 12-digit lower-case hex run and everything after it,
// giving "Acme Mic".
TEST(DeviceDescription, SoundServerNames) {
    struct Case {
        std::string name, description;
    } cases[] = {
        {"alsa_input.usb-Acme_Studio_Mic-00.analog-stereo", "Acme Studio Mic-00.analog-stereo"},
        {"Acme_Mic_0123456789ab_00.mono", "Acme Mic"},
        {"Acme_Mic_01234567_00.mono", "Acme Mic 01234567 00.mono"}, // 8 hex digits are kept
        {"0123456789ab_Mic.mono", "0123456789ab Mic"},
        {"alsa_input.alsa_input.alsa_output.usb-usb-platform-X_Y", "X Y"},
        {"usb-alsa_input.X", "alsa input.X"}, // no prefix comes back after a later one
        {"platform-snd_aloop.0.analog-stereo", "snd aloop.0.analog-stereo"},
        {"alsa_output.usb-ABCDEF012_x.y", "ABCDEF012 x"}, // upper-case hex run first: nothing taken
        {"src_sink", "src sink"},
        {"_lead", "lead"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(api::describe_sound_server_name(c.name), c.description) << c.name;
}

// Only lines starting with lower-case "card " at column 0 count. Numbers may carry "+" or leading
// zeros ("007" gives 7), and the card number may go up to 4294967295 but not one past it.
TEST(DeviceParsing, AlsaLines) {
    struct Case {
        std::string line;
        std::vector<AudioDevice> expected;
    } cases[] = {
        {"card 1: Device [USB Audio Device], device 0: USB Audio [USB Audio]",
         {alsa("hw:1,0", "Device", "source")}},
        {"card 0: PCH [HDA Intel], device 3", {alsa("hw:0,3", "PCH", "source")}},
        {"card +2: Loopback [L], device 007: Loop [x]", {alsa("hw:2,7", "Loopback", "source")}},
        {"card 4: Mix, device 5: A device 6: B", {alsa("hw:4,5", "Mix, device 5", "source")}},
        {"card 4294967295: Big [B], device 0:", {alsa("hw:4294967295,0", "Big", "source")}},
        {"card 4294967296: Over, device 0: X", {}},
        {"card x: Foo, device 0: Bar", {}},
        {"card 0: Foo, no device here", {}},
        {"card 0: Foo, device z: Bar", {}},
        {"card : Foo, device 0: Bar", {}},
        {"  card 0: Foo, device 0: Bar", {}},
        {"Card 0: Foo, device 0: Bar", {}},
        {"Karte 0: PCH [HDA Intel], Gerät 0: ALC [ALC]", {}},
    };
    for (const auto& c : cases) {
        std::vector<AudioDevice> list;
        // The newline is added because the parser takes whole command output, not single lines.
        api::parse_alsa_list(c.line + "\n", "source", list);
        EXPECT_EQ(list, c.expected) << c.line;
    }
}

TEST(DeviceParsing, OutputLinesAndJson) {
    // "\r\n" and "\n" both end a line, but a lone "\r" stays in the text. Empty lines inside are
    // kept, and the final newline adds no empty line.
    EXPECT_EQ(api::output_lines("a\r\nb\n\nc"), (std::vector<std::string>{"a", "b", "", "c"}));
    EXPECT_EQ(api::output_lines("a\rb\n"), (std::vector<std::string>{"a\rb"}));
    EXPECT_TRUE(api::output_lines("").empty());
    // Each invalid sequence becomes one U+FFFD; a cut multi-byte sequence counts as one.
    EXPECT_EQ(api::output_lines("x\xff\xe2\x82y\xc3\xa9"),
              (std::vector<std::string>{"x\uFFFD\uFFFDy\u00e9"}));
    // An encoded surrogate is invalid UTF-8, so each of its three bytes is replaced separately.
    EXPECT_EQ(api::output_lines("\xed\xa0\x80"), (std::vector<std::string>{"\uFFFD\uFFFD\uFFFD"}));

    std::vector<AudioDevice> list;
    api::parse_pactl_short("1\tmic\"\\\tm\t\xffs16le\n", "source", list);
    EXPECT_EQ(api::devices_to_json(list),
              R"([{"serial":"1","name":"mic\"\\","description":"mic\"\\","spec":"�s16le",)"
              R"("kind":"source"}])");
}

// Needs a running test daemon; the sinks and the monitor source checked below must exist there.
TEST(DeviceDiscovery, RealPactlFindsTheTestDaemonsNullSinks) {
    if (!std::getenv("PULSE_SERVER"))
        GTEST_SKIP() << "PULSE_SERVER is not set (scripts/test starts the test PulseAudio daemon)";
    auto list = api::list_devices(5s);
    auto has = [&](std::string_view name, std::string_view kind) {
        for (const auto& d : list)
            if (d.name == name && d.kind == kind)
                return true;
        return false;
    };
    EXPECT_TRUE(has("src_sink", "sink"));
    EXPECT_TRUE(has("dst_sink", "sink"));
    EXPECT_TRUE(has("src_sink.monitor", "source"));
    for (const auto& d : list) {
        EXPECT_FALSE(d.serial.empty());
        // No entry may come from the ALSA fallback, since "ALSA hw" is its fixed spec.
        EXPECT_NE(d.spec, "ALSA hw") << d.name;
    }
}
