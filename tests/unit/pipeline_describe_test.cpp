// Launch descriptions of the transmit and receive pipelines: whole texts per profile, codec,
// device and rate, and device names or addresses that try to change the pipeline's structure.

#include "log_capture.hpp"
#include "pipeline/delay.hpp"
#include "pipeline/describe.hpp"
#include "pipeline/gst.hpp"
#include "pipeline/rx.hpp"
#include "pipeline/tx.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace corvane;
namespace gst = corvane::pipeline::gst;
using config::AoipConfig;
using config::Codec;
using config::Profile;

// The common start of a standard stereo send with the default capture device: capture, convert to
// two channels, meter, then convert and resample again. It stops right after "rate=" so each case
// can append the rate the codec ends up with, followed by ",channels=2".
const std::string kTxStereoHead = "pulsesrc ! audioconvert ! audioresample ! "
                                  "audio/x-raw,channels=2 ! level message=true ! audioconvert ! "
                                  "audioresample ! audio/x-raw,rate=";
// The mono counterpart of kTxStereoHead, identical except for one channel, and it also stops at
// "rate=" for the case to finish.
const std::string kTxMonoHead = "pulsesrc ! audioconvert ! audioresample ! "
                                "audio/x-raw,channels=1 ! level message=true ! audioconvert ! "
                                "audioresample ! audio/x-raw,rate=";
// The SRT send end that every SRT case expects for base()'s destination on port 5004. It comes
// last, and only a passphrase or the low-latency options add text after it.
const std::string kSrtOut = " ! srtsink uri=srt://127.0.0.1:5004";
// What follows the decoder in a standard stereo receive to the default playback device: convert,
// resample, meter, convert, then a clock-synced sink.
const std::string kRxStereoTail = " ! audioconvert ! audioresample ! level message=true ! "
                                  "audioconvert ! pulsesink device=default sync=true";
// The standard jitter buffer at 200 ms with lost-packet events on. It has separators on both sides
// because it sits between the receive caps and the depayloader.
const std::string kJitter = " ! rtpjitterbuffer latency=200 do-lost=true do-retransmission=false ! ";

// Sets only the destination, so every text has a fixed host. Every other field keeps AoipConfig's
// defaults, and the expected texts below depend on them, such as port 5004, the 200 ms and 50 ms
// jitter buffers and the default profile.
AoipConfig base() {
    AoipConfig c;
    c.network.destination_ip = "127.0.0.1";
    return c;
}

// Defaults of 48000 Hz and 256 kbps. The 256 shows up as "bitrate=256000" when a case calls
// stereo(Codec::Opus) without arguments.
AoipConfig stereo(Codec codec, std::uint32_t rate = 48000, std::uint32_t kbps = 256) {
    auto c = base();
    c.profile = Profile::Stereo;
    c.stereo.codec = codec;
    c.stereo.sample_rate = rate;
    c.stereo.bitrate_kbps = kbps;
    return c;
}

// Sets only the codec and leaves the rate and bitrate at their defaults. The whole texts show
// those as 24000 Hz after Opus rounding and "bitrate=32000" on the send side, and as 22050 Hz in
// the receive caps.
AoipConfig mono(Codec codec) {
    auto c = base();
    c.profile = Profile::Mono;
    c.mono.codec = codec;
    return c;
}

// Uses one device for both capture and playback. The device string decides which source and sink
// elements are chosen, for example an "hw:" prefix selects ALSA.
AoipConfig mpx(std::string device) {
    auto c = base();
    c.profile = Profile::Mpx;
    c.audio_in = c.audio_out = std::move(device);
    return c;
}

// One expected text per configuration. The name is streamed on failure so a mismatch can be traced
// to its case.
struct DescriptionCase {
    const char* name;
    AoipConfig cfg;
    std::string expected;
};

// Compares whole send texts. Opus is resampled to one of its own rates (44100 becomes 48000),
// while MP3, PCM, AAC and FLAC keep the configured rate. Mono keeps the Opus payloader whatever
// the encoder, and MPX uses raw L16 over UDP.
TEST(TransmitDescription, WholeTexts) {
    auto mp3 = stereo(Codec::Mp3, 44100, 320);
    std::vector<DescriptionCase> cases = {
        {"stereo opus 44100", stereo(Codec::Opus, 44100, 128),
         kTxStereoHead + "48000,channels=2 ! opusenc bitrate=128000 ! rtpopuspay" + kSrtOut},
        {"stereo mp3 keeps its rate", mp3,
         kTxStereoHead + "44100,channels=2 ! lamemp3enc bitrate=320 ! rtpmpapay mtu=1316" +
             kSrtOut},
        {"stereo pcm", stereo(Codec::Pcm, 44100),
         kTxStereoHead +
             "44100,channels=2 ! audioconvert ! audio/x-raw,format=S16BE ! rtpL16pay mtu=1316" +
             kSrtOut},
        {"stereo aac", stereo(Codec::Aac, 48000, 192),
         kTxStereoHead +
             "48000,channels=2 ! avenc_aac bitrate=192000 ! rtpgstpay config-interval=1 mtu=1316" +
             kSrtOut},
        {"stereo flac", stereo(Codec::Flac, 96000),
         kTxStereoHead + "96000,channels=2 ! flacenc ! rtpgstpay config-interval=1 mtu=1316" +
             kSrtOut},
        {"mono with the console's settings", mono(Codec::Opus),
         kTxMonoHead + "24000,channels=1 ! opusenc bitrate=32000 ! rtpopuspay" + kSrtOut},
        {"mono keeps a foreign encoder before rtpopuspay", mono(Codec::Aac),
         kTxMonoHead + "24000,channels=1 ! avenc_aac bitrate=32000 ! rtpopuspay" + kSrtOut},
        {"mpx on an ALSA device", mpx("hw:0,0"),
         "alsasrc device=hw:0,0 buffer-time=1333 latency-time=1333 ! audioconvert ! "
         "audio/x-raw,rate=192000,channels=1 ! level message=true ! audioconvert ! "
         "audio/x-raw,format=S16BE,rate=192000,channels=1 ! rtpL16pay pt=96 ! "
         "udpsink host=127.0.0.1 port=5004"},
    };
    // An exact string comparison, so any extra space or reordered property fails.
    for (auto& c : cases)
        EXPECT_EQ(pipeline::tx::describe(c.cfg), c.expected) << c.name;
}

// Pairs of configured and used rates. Each rate goes to the nearest Opus rate, and a rate exactly
// between two goes down: 10000 gives 8000 but 10001 gives 12000, and 36000 gives 24000 but 36001
// gives 48000. Anything above 48000 stays at 48000.
TEST(TransmitDescription, OpusRateBoundaries) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> rates = {
        {8000, 8000},   {10000, 8000},  {10001, 12000}, {14000, 12000}, {14001, 16000},
        {20000, 16000}, {20001, 24000}, {22050, 24000}, {36000, 24000}, {36001, 48000},
        {44100, 48000}, {96000, 48000}};
    for (auto [configured, used] : rates) {
        auto text = pipeline::tx::describe(stereo(Codec::Opus, configured, 64));
        EXPECT_EQ(text, kTxStereoHead + std::to_string(used) +
                            ",channels=2 ! opusenc bitrate=64000 ! rtpopuspay" + kSrtOut)
            << configured;
        // Mono differs from stereo elsewhere in the text, so only the caps right before opusenc
        // are searched for the rounded rate.
        auto mono_cfg = mono(Codec::Opus);
        mono_cfg.mono.sample_rate = configured;
        EXPECT_NE(pipeline::tx::describe(mono_cfg).find("audio/x-raw,rate=" + std::to_string(used) +
                                                         ",channels=1 ! opusenc"),
                  std::string::npos)
            << configured;
    }
}

// Whitespace is trimmed, including non-breaking and em spaces, before "", "pulse" and "default"
// are matched. The match is case-sensitive, so "Default" and "HW:1,0" become quoted PulseAudio
// device names. Only an all-digit text goes to PipeWire ("4a" does not), and the hw, plughw and
// dmix prefixes go to ALSA.
TEST(TransmitDescription, SourceByDevice) {
    std::vector<std::pair<std::string, std::string>> cases = {
        {"auto", "autoaudiosrc"},
        {"", "pulsesrc"},
        {"pulse", "pulsesrc"},
        {"default", "pulsesrc"},
        {"  default  ", "pulsesrc"},
        {"\u00a0default\u2003", "pulsesrc"},
        {"Default", "pulsesrc device=\"Default\""},
        {"4a", "pulsesrc device=\"4a\""},
        {"42", "pipewiresrc target-object=42"},
        {"alsa_input.usb-Focusrite-00.analog-stereo",
         "pulsesrc device=\"alsa_input.usb-Focusrite-00.analog-stereo\""},
        {"hw:1,0", "alsasrc device=hw:1,0 buffer-time=0 latency-time=0"},
        {"plughw:CARD=x,DEV=0", "alsasrc device=plughw:CARD=x,DEV=0 buffer-time=0 latency-time=0"},
        {"dmix:0", "alsasrc device=dmix:0 buffer-time=0 latency-time=0"},
        {"HW:1,0", "pulsesrc device=\"HW:1,0\""},
    };
    // The second argument is the ALSA buffer and period time in microseconds, written into both
    // properties. With 0, ALSA sources still get explicit zeros, and the PulseAudio and PipeWire
    // sources get no buffer properties at all.
    for (auto& [device, expected] : cases)
        EXPECT_EQ(pipeline::tx::audio_src(device, 0), expected) << device;
    // With a nonzero time both ALSA properties take the same value, matching the 1333 in the MPX
    // whole text.
    EXPECT_EQ(pipeline::tx::audio_src("hw:0,0", 1333),
              "alsasrc device=hw:0,0 buffer-time=1333 latency-time=1333");
}

// Opus and AAC receive bits per second (kbps times 1000), while lamemp3enc receives kbps as is.
// FLAC and PCM ignore the bitrate, and PCM's "encoder" is a conversion to big-endian 16-bit
// samples.
TEST(TransmitDescription, EncoderByCodec) {
    EXPECT_EQ(pipeline::tx::codec_encoder(Codec::Opus, 128), "opusenc bitrate=128000");
    EXPECT_EQ(pipeline::tx::codec_encoder(Codec::Aac, 256), "avenc_aac bitrate=256000");
    EXPECT_EQ(pipeline::tx::codec_encoder(Codec::Mp3, 320), "lamemp3enc bitrate=320");
    EXPECT_EQ(pipeline::tx::codec_encoder(Codec::Flac, 999), "flacenc");
    EXPECT_EQ(pipeline::tx::codec_encoder(Codec::Pcm, 999), "audioconvert ! audio/x-raw,format=S16BE");
}

// Whole receive texts. Each codec gets its own RTP caps, depayloader and decoder. MP3 and FLAC put
// a parser before the decoder, PCM passes through identity, and both AAC and FLAC travel as X-GST
// at a 90000 clock rate.
TEST(ReceiveDescription, WholeTexts) {
    // No profile is set here, yet the expected text is the MPX one: UDP on port 5004 with a 50 ms
    // jitter buffer. So the default profile produces it.
    auto mpx_defaults = base();
    // Mono with MP3 configured still receives Opus, because the mono receive path ignores the
    // codec.
    auto mono_mp3 = mono(Codec::Mp3);
    std::vector<DescriptionCase> cases = {
        {"stereo opus", stereo(Codec::Opus),
         "srtsrc uri=srt://:5004 ! application/x-rtp,encoding-name=OPUS,payload=96" + kJitter +
             "rtpopusdepay ! opusdec" + kRxStereoTail},
        {"stereo pcm 44100", stereo(Codec::Pcm, 44100),
         "srtsrc uri=srt://:5004 ! "
         "application/x-rtp,media=audio,encoding-name=L16,clock-rate=44100,channels=2" +
             kJitter + "rtpL16depay ! identity" + kRxStereoTail},
        {"stereo aac", stereo(Codec::Aac),
         "srtsrc uri=srt://:5004 ! application/x-rtp,encoding-name=X-GST,clock-rate=90000,payload=96" +
             kJitter + "rtpgstdepay ! avdec_aac" + kRxStereoTail},
        {"stereo mp3 with a clock rate and parsed frames", stereo(Codec::Mp3),
         "srtsrc uri=srt://:5004 ! "
         "application/x-rtp,media=audio,encoding-name=MPA,payload=14,clock-rate=90000" +
             kJitter + "rtpmpadepay ! mpegaudioparse ! mpg123audiodec" + kRxStereoTail},
        {"stereo flac parsed before decoding", stereo(Codec::Flac),
         "srtsrc uri=srt://:5004 ! application/x-rtp,encoding-name=X-GST,clock-rate=90000,payload=96" +
             kJitter + "rtpgstdepay ! flacparse ! flacdec" + kRxStereoTail},
        {"mono receives Opus whatever the codec", mono_mp3,
         "srtsrc uri=srt://:5004 ! application/x-rtp,encoding-name=OPUS,payload=96" + kJitter +
             "rtpopusdepay ! opusdec ! audioconvert ! audioresample ! "
             "audio/x-raw,rate=22050,channels=1 ! level message=true ! audioconvert ! "
             "pulsesink device=default sync=true"},
        {"mpx defaults", mpx_defaults,
         "udpsrc port=5004 caps=\"application/x-rtp,media=audio,payload=96,clock-rate=192000,"
         "encoding-name=L16,channels=1\" ! rtpjitterbuffer latency=50 do-lost=true "
         "do-retransmission=false ! rtpL16depay ! audioconvert ! level message=true ! "
         "pulsesink device=default sync=true"},
    };
    // Exact comparison, with the case name streamed on failure.
    for (auto& c : cases)
        EXPECT_EQ(pipeline::rx::describe(c.cfg), c.expected) << c.name;
}

// Playback devices follow the same trimming and case rules as capture, except that the default and
// named PulseAudio sinks add "sync=true".
TEST(ReceiveDescription, SinkByDevice) {
    // Captures what is logged to the receive target, so the test can show the first batch warns
    // about nothing and the serial case warns exactly once.
    testlog::LogCapture log({pipeline::kRxTarget});
    std::vector<std::pair<std::string, std::string>> cases = {
        {"auto", "autoaudiosink"},
        {"", "pulsesink device=default sync=true"},
        {"  default  ", "pulsesink device=default sync=true"},
        {"pulse", "pulsesink device=default sync=true"},
        {"Default", "pulsesink device=\"Default\" sync=true"},
        {"4a", "pulsesink device=\"4a\" sync=true"},
        {"hw:1,0", "alsasink device=hw:1,0 sync=true"},
        {"dst_sink", "pulsesink device=\"dst_sink\" sync=true"},
    };
    for (auto& [device, expected] : cases)
        EXPECT_EQ(pipeline::rx::audio_sink(device), expected) << device;
    // None of the device texts above is a serial number, so no warning is expected yet.
    EXPECT_TRUE(log.texts(pipeline::kRxTarget).empty());

    // An all-digit text, after trimming, cannot be used as a sink. It falls back to the default
    // PulseAudio sink and logs one warning that names the trimmed serial "42".
    EXPECT_EQ(pipeline::rx::audio_sink(" 42 "), "pulsesink device=default sync=true");
    EXPECT_EQ(log.records(),
              (std::vector<testlog::LogRecord>{
                  {spdlog::level::warn, pipeline::kRxTarget,
                   "Serial de sink PipeWire '42' no soportado directamente; usando default"}}));
}

// --- Through the launch parser ---------------------------------------------------------------

struct Parsed {
    // Owns the built element. It is null when the parser returned nothing.
    gst::ElementPtr pipeline;
    // The parser's message, empty on success. It is kept apart from the pointer because
    // gst_parse_launch can return an element and report an error at the same time.
    std::string error;
};

// Builds a description the way the engine would, without starting it.
Parsed parse(const std::string& description) {
    // gst_init does nothing after its first call, so each test can call parse without ordering
    // concerns.
    gst_init(nullptr, nullptr);
    GError* raw_error = nullptr;
    // Passing an error pointer makes link failures show up as text, which
    // MonoRefusesEveryEncoderButOpus relies on.
    GstElement* raw = gst_parse_launch(description.c_str(), &raw_error);
    gst::ErrorPtr error(raw_error);
    // gst_parse_launch returns a floating reference. ref_sink turns it into a normal one that
    // ElementPtr then owns and releases.
    return {gst::ElementPtr(raw ? GST_ELEMENT(gst_object_ref_sink(raw)) : nullptr),
            error ? error->message : ""};
}

// Lists every element, including those inside nested bins. The pointers carry no references of
// their own, so they are only valid while the pipeline lives.
std::vector<GstElement*> elements(GstElement* pipeline) {
    std::vector<GstElement*> out;
    gst::IteratorPtr it(gst_bin_iterate_recurse(GST_BIN(pipeline)));
    gst_iterator_foreach(
        it.get(),
        [](const GValue* v, gpointer list) {
            // The foreach callback cannot capture anything, so the vector arrives through the
            // user-data pointer.
            static_cast<std::vector<GstElement*>*>(list)->push_back(
                GST_ELEMENT(g_value_get_object(v)));
        },
        &out);
    return out;
}

// The string property of the one element made by `factory`.
std::vector<std::string> property_of(GstElement* pipeline, const char* factory,
                                     const char* property) {
    // Holds one entry per element of that factory. Tests compare it with a single-entry vector, so
    // a description that spawned a second element of the same factory would fail.
    std::vector<std::string> out;
    for (auto* e : elements(pipeline)) {
        // Matches on the factory's name, not the element's name, because element names are
        // generated by the parser or set by the description.
        if (std::string(GST_OBJECT_NAME(gst_element_get_factory(e))) != factory)
            continue;
        gchar* raw = nullptr;
        // g_object_get hands back a copy of the string. CharPtr frees it, and a null value is
        // recorded as an empty string.
        g_object_get(e, property, &raw, nullptr);
        gst::CharPtr value(raw);
        out.emplace_back(value ? value.get() : "");
    }
    return out;
}

// Every codec must parse on both ends in stereo. The mono receive path is built for every codec
// too, because it always receives Opus. The mono send path is only expected to parse with Opus.
TEST(DescriptionParse, EveryProfileAndCodecBuilds) {
    for (auto codec : {Codec::Opus, Codec::Aac, Codec::Mp3, Codec::Flac, Codec::Pcm}) {
        for (auto& text : {pipeline::tx::describe(stereo(codec)), pipeline::rx::describe(stereo(codec))}) {
            auto parsed = parse(text);
            EXPECT_EQ(parsed.error, "") << text;
            // A description with several elements yields a GstPipeline, so this also checks that
            // the text did not collapse to a single element.
            EXPECT_TRUE(parsed.pipeline && GST_IS_PIPELINE(parsed.pipeline.get())) << text;
        }
        auto rx_mono = parse(pipeline::rx::describe(mono(codec)));
        EXPECT_EQ(rx_mono.error, "");
    }
    for (auto& text : {pipeline::tx::describe(mono(Codec::Opus)), pipeline::tx::describe(mpx("hw:0,0")),
                       pipeline::rx::describe(mpx("default"))})
        EXPECT_EQ(parse(text).error, "") << text;
}

// A mono send keeps rtpopuspay whatever the encoder, so any other encoder's output cannot link to
// it. The parser reports that as a "could not link" error instead of returning a working pipeline.
TEST(DescriptionParse, MonoRefusesEveryEncoderButOpus) {
    for (auto codec : {Codec::Aac, Codec::Mp3, Codec::Flac, Codec::Pcm}) {
        auto parsed = parse(pipeline::tx::describe(mono(codec)));
        EXPECT_TRUE(parsed.error.starts_with("could not link ")) << parsed.error;
    }
}

// Device and address texts containing quotes, element links, backslashes (including a trailing
// one), control characters, property-like "a=b" pairs, non-breaking spaces and the word NULL. Each
// must reach its element as exactly one property value.
const std::vector<std::string> kHostile = {
    "a\" ! fakesink name=x",
    "x ! y",
    "back\\slash",
    "ends with backslash\\",
    "quote\"in the middle",
    "\"",
    "tab\tinside",
    "new\nline",
    "bell\x07",
    "a=b c=d",
    "it's got 'quotes'",
    "wide\u00a0space",
    "\"wrapped in quotes\"",
    "NULL",
};

// Builds the description twice, with a benign text and with a hostile one, and checks that the
// hostile text changes nothing but the one property value.
void expect_one_value(const std::function<std::string(const std::string&)>& describe,
                      const std::string& benign, const char* factory, const char* property,
                      const std::function<std::string(const std::string&)>& held) {
    // The benign text fixes the element count that every hostile variant must match.
    auto reference = parse(describe(benign));
    ASSERT_EQ(reference.error, "") << describe(benign);
    // The count catches texts that add an element (such as an injected fakesink) or swallow one.
    auto count = elements(reference.pipeline.get()).size();
    for (auto& text : kHostile) {
        auto description = describe(text);
        auto parsed = parse(description);
        ASSERT_EQ(parsed.error, "") << description;
        EXPECT_EQ(elements(parsed.pipeline.get()).size(), count) << description;
        // Exactly one element of the factory, whose property equals held(text). For example, "a=b
        // c=d" must be the device itself, not a device "a" plus extra properties.
        EXPECT_EQ(property_of(parsed.pipeline.get(), factory, property),
                  std::vector<std::string>{held(text)})
            << description;
    }
}

// The held value for descriptions that pass the text through unchanged.
std::string same(const std::string& s) { return s; }

// Covers both kinds of capture device: a quoted PulseAudio name, and an ALSA device reached
// through MPX.
TEST(DescriptionParse, HostileCaptureDevice) {
    expect_one_value(
        [](const std::string& d) {
            auto c = stereo(Codec::Opus);
            c.audio_in = d;
            return pipeline::tx::describe(c);
        },
        "benign", "pulsesrc", "device", same);
    expect_one_value(
        [](const std::string& d) {
            // The "hw:" prefix sends every hostile text down the ALSA branch, where the device is
            // written unquoted in the standard texts. The expected value therefore keeps the
            // prefix.
            auto c = mpx("hw:" + d);
            return pipeline::tx::describe(c);
        },
        "0,0", "alsasrc", "device", [](const std::string& d) { return "hw:" + d; });
}

// The same checks for playback: a PulseAudio sink behind stereo PCM, and an ALSA sink through a
// "plughw:" prefix on a mono receive.
TEST(DescriptionParse, HostilePlaybackDevice) {
    expect_one_value(
        [](const std::string& d) {
            auto c = stereo(Codec::Pcm);
            c.audio_out = d;
            return pipeline::rx::describe(c);
        },
        "benign", "pulsesink", "device", same);
    expect_one_value(
        [](const std::string& d) {
            auto c = mono(Codec::Opus);
            c.audio_out = "plughw:" + d;
            return pipeline::rx::describe(c);
        },
        "1", "alsasink", "device", [](const std::string& d) { return "plughw:" + d; });
}

// The MPX sender puts the destination directly into udpsink's host property, so the held value is
// the text itself.
TEST(DescriptionParse, HostileDestination) {
    // Only parsed, never started.
    expect_one_value(
        [](const std::string& d) {
            auto c = mpx("default");
            c.network.destination_ip = d;
            return pipeline::tx::describe(c);
        },
        "127.0.0.1", "udpsink", "host", same);
    // srtsink keeps its URI escaped; what matters is that the whole URI is its one value.
    expect_one_value(
        [](const std::string& d) {
            auto c = stereo(Codec::Opus);
            c.network.destination_ip = d;
            return pipeline::tx::describe(c);
        },
        "127.0.0.1", "srtsink", "uri", [](const std::string& d) {
            gst::CharPtr escaped(g_uri_escape_string(d.c_str(), "!$&'()*+,;=:@/", FALSE));
            return "srt://" + std::string(escaped.get()) + ":5004";
        });
}

// An empty destination is written as host="" so the parser still reads one empty value, rather
// than taking "port=5004" as the host's value.
TEST(DescriptionParse, EmptyDestinationStaysOneValue) {
    auto c = mpx("default");
    c.network.destination_ip = "";
    auto text = pipeline::tx::describe(c);
    EXPECT_TRUE(text.ends_with(" ! udpsink host=\"\" port=5004")) << text;
    auto parsed = parse(text);
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(property_of(parsed.pipeline.get(), "udpsink", "host"), std::vector<std::string>{""});
}

// --- The link's passphrase ------------------------------------------------------------------

AoipConfig with_passphrase(AoipConfig c, std::string passphrase) {
    // Takes the config by value, so callers can chain it on a temporary.
    c.network.passphrase = std::move(passphrase);
    return c;
}

// Both SRT ends append the passphrase and a 32-byte key length after the URI. MPX does not use
// SRT, so its texts stay unchanged.
TEST(Encryption, BothSrtEndsTakeThePassphraseAndMpxNone) {
    // The value is written unquoted here because it has no spaces or quotes. Non-ASCII letters
    // pass through as they are.
    const std::string enc = " passphrase=contraseña-larga pbkeylen=32";
    EXPECT_EQ(pipeline::tx::describe(with_passphrase(stereo(Codec::Opus), "contraseña-larga")),
              kTxStereoHead + "48000,channels=2 ! opusenc bitrate=256000 ! rtpopuspay" + kSrtOut + enc);
    EXPECT_TRUE(pipeline::tx::describe(with_passphrase(mono(Codec::Opus), "contraseña-larga"))
                    .ends_with(kSrtOut + enc));
    for (auto cfg : {stereo(Codec::Pcm), mono(Codec::Opus)}) {
        auto rx = pipeline::rx::describe(with_passphrase(cfg, "contraseña-larga"));
        EXPECT_TRUE(rx.starts_with("srtsrc uri=srt://:5004" + enc + " ! ")) << rx;
    }
    // No passphrase, or the empty one: the descriptions of before, to the byte.
    for (std::optional<std::string> none : {std::optional<std::string>(), std::optional<std::string>("")}) {
        for (auto cfg : {stereo(Codec::Opus), mono(Codec::Opus), mpx("default")}) {
            auto plain = cfg;
            cfg.network.passphrase = none;
            EXPECT_EQ(pipeline::tx::describe(cfg), pipeline::tx::describe(plain));
            EXPECT_EQ(pipeline::rx::describe(cfg), pipeline::rx::describe(plain));
        }
    }
    // A passphrase on an MPX config changes neither of its descriptions.
    auto m = mpx("default");
    EXPECT_EQ(pipeline::tx::describe(with_passphrase(m, "contraseña-larga")), pipeline::tx::describe(m));
    EXPECT_EQ(pipeline::rx::describe(with_passphrase(m, "contraseña-larga")), pipeline::rx::describe(m));
}

// Passphrases built to break quoting: an injected link, trailing backslashes, trailing spaces,
// quotes at both ends, equals signs, bangs, non-ASCII text and a run of 79 double quotes.
const std::vector<std::string> kHostilePassphrases = {
    "a\" ! fakesink name=x", "back\\slash\\",       "spaces in between ",
    "\"wrapped in quotes\"",  "NULLNULLNULL",          "a=b c=d e=f",
    "excl!mation!!",          "ñandú—clave",           std::string(79, '"'),
};

// Whatever the passphrase holds, it stays the one value of one property, and the log never shows
// it.
TEST(Encryption, HostilePassphraseStaysOneValueAndIsMaskedInTheLog) {
    // true checks the sender's srtsink and false the receiver's srtsrc. The same hostile list runs
    // through each.
    for (bool send : {true, false}) {
        auto describe = [&](const std::string& p) {
            auto c = with_passphrase(stereo(Codec::Opus), p);
            return send ? pipeline::tx::describe(c) : pipeline::rx::describe(c);
        };
        const char* factory = send ? "srtsink" : "srtsrc";
        auto reference = parse(describe("benign-passphrase"));
        ASSERT_EQ(reference.error, "");
        auto count = elements(reference.pipeline.get()).size();
        for (auto& p : kHostilePassphrases) {
            auto text = describe(p);
            auto parsed = parse(text);
            ASSERT_EQ(parsed.error, "") << text;
            EXPECT_EQ(elements(parsed.pipeline.get()).size(), count) << text;
            // Starts at 0, so reading 32 shows that the SRT element exists and that the passphrase
            // did not swallow or displace "pbkeylen".
            int keylen = 0;
            for (auto* e : elements(parsed.pipeline.get()))
                if (std::string(GST_OBJECT_NAME(gst_element_get_factory(e))) == factory)
                    g_object_get(e, "pbkeylen", &keylen, nullptr);
            EXPECT_EQ(keylen, 32) << text;

            // The masked hostile text must equal the masked benign text. That holds only if the
            // mask replaces exactly the whole value, escapes and quotes included, and touches
            // nothing after it.
            auto logged = pipeline::describe::for_log(text);
            EXPECT_EQ(logged.find(p), std::string::npos) << logged;
            EXPECT_NE(logged.find("passphrase=*** pbkeylen=32"), std::string::npos) << logged;
            // Only the value goes: the rest of the description is what it was.
            EXPECT_EQ(logged, pipeline::describe::for_log(describe("benign-passphrase"))) << p;
        }
    }
}

// The rules of the masking: text without a passphrase is unchanged; an unquoted value ends at the
// next space; a quoted value may hold escaped quotes; every occurrence is masked; an empty value
// at the end still becomes "***"; and an unclosed quote masks everything to the end.
TEST(Encryption, LogFormMasksEveryPassphraseValue) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"srtsrc uri=srt://:5004 ! fakesink", "srtsrc uri=srt://:5004 ! fakesink"},
        {"srtsink passphrase=abcdefghijk pbkeylen=32", "srtsink passphrase=*** pbkeylen=32"},
        {"x passphrase=\"a \\\" b\" y", "x passphrase=*** y"},
        {"a passphrase=one b passphrase=\"t w o\"", "a passphrase=*** b passphrase=***"},
        {"ends passphrase=", "ends passphrase=***"},
        {"open passphrase=\"never closed", "open passphrase=***"},
    };
    for (auto& c : cases)
        EXPECT_EQ(pipeline::describe::for_log(c.in), c.out) << c.in;
}

} // namespace

// --- Link protection: second paths and forward error correction -------------------------------

namespace protection {

// One branch per path off the "paths" tee. It starts with "." so that "paths" plus this text reads
// as a tee pad reference. errorignore with convert-to=ok keeps a failing path from stopping the
// tee. The leaky queue drops old data once it holds more than 200000000 ns (200 ms), with its
// buffer and byte limits turned off.
const std::string kBranch = ". ! errorignore ignore-eos=true convert-to=ok ! queue leaky=downstream "
                            "max-size-buffers=0 max-size-bytes=0 max-size-time=200000000 ! ";
// The MPX receive caps, quoted because they contain commas inside a udpsrc property.
const std::string kMpxCaps =
    "caps=\"application/x-rtp,media=audio,payload=96,clock-rate=192000,encoding-name=L16,"
    "channels=1\"";
// A protected sender captures on the system clock.
const std::string kMpxTxHead =
    "pulsesrc provide-clock=false ! audioconvert ! audio/x-raw,rate=192000,channels=1 ! "
    "level message=true ! audioconvert ! "
    "audio/x-raw,format=S16BE,rate=192000,channels=1 ! ";
// What follows the jitter buffer's latency value in a protected MPX receive. Protection turns
// lost-packet events off, where the unprotected MPX text has do-lost=true.
const std::string kRxMpxTail = " do-lost=false do-retransmission=false ! rtpL16depay ! "
                               "audioconvert ! level message=true ! pulsesink device=default "
                               "sync=true";

// An MPX config with FEC. With rows 0 only one repair stream is made, and it goes to port 5008
// instead of both 5006 and 5008.
AoipConfig with_fec(std::uint32_t columns, std::uint32_t rows) {
    auto c = mpx("default");
    c.network.fec = config::FecConfig{columns, rows};
    return c;
}

AoipConfig two_paths(AoipConfig c) {
    c.network.secondary_destination_ip = "10.0.0.2";
    c.network.secondary_destination_port = 6004;
    c.network.secondary_listen_port = 6004;
    return c;
}

} // namespace protection

// With FEC the payloader gets ssrc=0, the encoder is named "fec", and its repair pads go to the
// media port plus 2 and plus 4 through non-async sinks. With two paths a tee splits into kBranch
// queues. Any protection makes the pulsesrc stop providing the clock.
TEST(ProtectedDescription, WholeTexts) {
    using namespace protection;
    // Only a second port is set, with no second host, so the second SRT connection goes to the
    // primary host on 5010.
    auto same_host = stereo(Codec::Opus);
    same_host.network.secondary_destination_port = 5010;
    auto row_only = with_fec(10, 0);
    // substr(8) below removes "pulsesrc" from kTxStereoHead so that provide-clock=false can go in
    // after the element name.
    std::vector<DescriptionCase> tx = {
        {"fec 10 x 10, one path", with_fec(10, 10),
         kMpxTxHead +
             "rtpL16pay pt=96 ssrc=0 ! rtpst2022-1-fecenc name=fec columns=10 rows=10 ! "
             "udpsink host=127.0.0.1 port=5004 fec.fec_0 ! udpsink host=127.0.0.1 port=5006 "
             "async=false fec.fec_1 ! udpsink host=127.0.0.1 port=5008 async=false"},
        {"row repair only", row_only,
         kMpxTxHead +
             "rtpL16pay pt=96 ssrc=0 ! rtpst2022-1-fecenc name=fec columns=10 rows=0 ! "
             "udpsink host=127.0.0.1 port=5004 fec.fec_1 ! udpsink host=127.0.0.1 port=5008 "
             "async=false"},
        {"stereo over two SRT connections to one host", same_host,
         "pulsesrc provide-clock=false" + kTxStereoHead.substr(8) +
             "48000,channels=2 ! opusenc bitrate=256000 ! rtpopuspay ! tee name=paths "
             "paths" +
             kBranch + "srtsink name=path0 uri=srt://127.0.0.1:5004 paths" + kBranch +
             "srtsink name=path1 uri=srt://127.0.0.1:5010"},
        {"mpx over two paths", two_paths(mpx("default")),
         kMpxTxHead + "rtpL16pay pt=96 ! tee name=paths paths" + kBranch +
             "udpsink name=path0 host=127.0.0.1 port=5004 paths" + kBranch +
             "udpsink name=path1 host=10.0.0.2 port=6004"},
    };
    for (auto& c : tx)
        EXPECT_EQ(pipeline::tx::describe(c.cfg), c.expected) << c.name;

    auto mono_two = two_paths(mono(Codec::Opus));
    // A 10x10 FEC receive gets latency 773, which is the MPX default of 50 plus the 723 ms repair
    // window; row-only gets 50 + 37 = 87. The single repair stream of row-only arrives on port
    // 5008 but links to repair.fec_0. Two paths meet in a funnel named "merge" ahead of the jitter
    // buffer.
    std::vector<DescriptionCase> rx = {
        {"fec 10 x 10 repairs in front of a longer jitter buffer", with_fec(10, 10),
         "udpsrc port=5004 " + kMpxCaps +
             " ! rtpst2022-1-fecdec name=repair ! rtpjitterbuffer latency=773" + kRxMpxTail +
             " udpsrc port=5006 caps=application/x-rtp ! repair.fec_0"
             " udpsrc port=5008 caps=application/x-rtp ! repair.fec_1"},
        {"row repair only", row_only,
         "udpsrc port=5004 " + kMpxCaps +
             " ! rtpst2022-1-fecdec name=repair ! rtpjitterbuffer latency=87" + kRxMpxTail +
             " udpsrc port=5008 caps=application/x-rtp ! repair.fec_0"},
        {"mono merges two SRT listeners", mono_two,
         "srtsrc name=path0 uri=srt://:5004 ! application/x-rtp,encoding-name=OPUS,payload=96 ! "
         "funnel forward-sticky-events=false name=merge" +
             kJitter +
             "rtpopusdepay ! opusdec ! audioconvert ! audioresample ! "
             "audio/x-raw,rate=22050,channels=1 ! level message=true ! audioconvert ! "
             "pulsesink device=default sync=true srtsrc name=path1 uri=srt://:6004 ! "
             "application/x-rtp,encoding-name=OPUS,payload=96 ! merge."},
        {"raw stereo merges two SRT listeners; a lost packet is no gap at the sink",
         two_paths(stereo(Codec::Pcm)),
         "srtsrc name=path0 uri=srt://:5004 ! application/x-rtp,media=audio,encoding-name=L16,"
         "clock-rate=48000,channels=2 ! funnel forward-sticky-events=false name=merge ! "
         "rtpjitterbuffer latency=200 "
         "do-lost=false do-retransmission=false ! rtpL16depay ! identity ! audioconvert ! "
         "audioresample ! level message=true ! audioconvert ! pulsesink device=default sync=true "
         "srtsrc name=path1 uri=srt://:6004 ! application/x-rtp,media=audio,encoding-name=L16,"
         "clock-rate=48000,channels=2 ! merge."},
        {"mpx merges two paths", two_paths(mpx("default")),
         "udpsrc name=path0 port=5004 " + kMpxCaps +
             " ! funnel forward-sticky-events=false name=merge ! rtpjitterbuffer latency=50" +
             kRxMpxTail + " udpsrc name=path1 port=6004 " + kMpxCaps + " ! merge."},
    };
    // Exact comparison, with the case name streamed on failure.
    for (auto& c : rx)
        EXPECT_EQ(pipeline::rx::describe(c.cfg), c.expected) << c.name;
}

// At 192000 Hz two 10x10 matrices span 723 ms. 20x5 has the same 100 packets per matrix, so it
// also gives 723. Rows 0 falls back to one row of 10 packets, 723 / 20 ≈ 36.2, which becomes 37.
// 1x4 gives 8 packets, 723 × 8 / 200 ≈ 28.9, which becomes 29. Halving the rate doubles the window
// to 1446, and no FEC gives 0.
TEST(ProtectedDescription, RepairWindowIsTwoMatricesOrOneRowOfTheLongestPackets) {
    using namespace protection;
    struct Case {
        AoipConfig cfg;
        std::uint32_t ms;
    };
    auto slow = with_fec(10, 10);
    slow.mpx.sample_rate = 96000;
    auto unprotected = mpx("default");
    std::vector<Case> cases = {
        {with_fec(10, 10), 723}, {with_fec(10, 0), 37}, {with_fec(20, 5), 723},
        {with_fec(1, 4), 29},    {slow, 1446},          {unprotected, 0}};
    for (auto& c : cases)
        EXPECT_EQ(pipeline::describe::repair_window_ms(c.cfg), c.ms);
}

// The launch parser builds every combination, and each path's elements carry their names and
// ports: what the engine finds by name and what the far end listens on.
TEST(ProtectedDescription, EveryCombinationBuildsWithItsPathsAndPorts) {
    using namespace protection;
    // Describes which elements to collect from a parsed description and which names and ports to
    // expect on them.
    struct Case {
        const char* name;
        std::string text;
        const char* factory;
        const char* port_property;
        // An empty name stands for an element whose name the parser generated. The port is 0 where
        // the factory has no port property.
        std::vector<std::pair<std::string, int>> named_ports; // element name (or "" for any) and port
    };
    auto both = two_paths(with_fec(10, 10));
    both.network.secondary_destination_ip = "127.0.0.2";
    auto stereo_two = two_paths(stereo(Codec::Aac));
    std::vector<Case> cases = {
        {"tx both", pipeline::tx::describe(both), "udpsink", "port",
         {{"path0", 5004}, {"path1", 6004}, {"path0_col", 5006}, {"path1_col", 6006},
          {"path0_row", 5008}, {"path1_row", 6008}}},
        {"rx both", pipeline::rx::describe(both), "udpsrc", "port",
         {{"path0", 5004}, {"path1", 6004}, {"path0_col", 5006}, {"path1_col", 6006},
          {"path0_row", 5008}, {"path1_row", 6008}}},
        {"tx fec", pipeline::tx::describe(with_fec(5, 5)), "udpsink", "port",
         {{"", 5004}, {"", 5006}, {"", 5008}}},
        {"rx fec", pipeline::rx::describe(with_fec(5, 5)), "udpsrc", "port",
         {{"", 5004}, {"", 5006}, {"", 5008}}},
        {"tx stereo two paths", pipeline::tx::describe(stereo_two), "srtsink", nullptr,
         {{"path0", 0}, {"path1", 0}}},
        {"rx stereo two paths", pipeline::rx::describe(stereo_two), "srtsrc", nullptr,
         {{"path0", 0}, {"path1", 0}}},
    };
    // Each case is traced by name, so a failure shows which description it came from.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse(c.text);
        ASSERT_EQ(parsed.error, "") << c.text;
        std::vector<std::pair<std::string, int>> found;
        for (auto* e : elements(parsed.pipeline.get())) {
            if (std::string(GST_OBJECT_NAME(gst_element_get_factory(e))) != c.factory)
                continue;
            std::string name = GST_OBJECT_NAME(e);
            int port = 0;
            // SRT elements have no "port" property, so port_property is null for them and the port
            // stays 0.
            if (c.port_property)
                g_object_get(e, c.port_property, &port, nullptr);
            // Names that do not start with "path" are parser-generated and differ from run to run,
            // so they are folded into "".
            found.emplace_back(name.starts_with("path") ? name : "", port);
        }
        // Both sides are sorted, so the order in which the iterator returns elements does not
        // matter.
        std::ranges::sort(found);
        auto want = c.named_ports;
        std::ranges::sort(want);
        EXPECT_EQ(found, want);
    }
}

// --- Latency modes ---------------------------------------------------------------------------

struct Combination {
    std::string name;
    // The configuration that the device name in the trace belongs to.
    AoipConfig cfg;
};

// Every profile and codec, with every kind of device on both sides.
std::vector<Combination> combinations() {
    // Five kinds of device: auto, default, an ALSA device, an all-digit serial and a named
    // PulseAudio device. Each gets 5 codecs in stereo and in mono plus one MPX config, which makes
    // 55 combinations.
    const std::pair<const char*, const char*> devices[] = {
        {"auto", "auto"}, {"default", "default"}, {"alsa", "hw:1,0"},
        {"serial", "42"}, {"named", "Studio A"},
    };
    std::vector<Combination> out;
    for (auto [kind, device] : devices) {
        // Sets both ends to the kind's device and appends the kind to the name.
        auto add = [&](std::string name, AoipConfig c) {
            c.audio_in = c.audio_out = device;
            out.push_back({name + ", " + kind, std::move(c)});
        };
        for (auto codec : {Codec::Opus, Codec::Aac, Codec::Mp3, Codec::Flac, Codec::Pcm}) {
            add("stereo " + std::string(config::to_string(codec)), stereo(codec));
            add("mono " + std::string(config::to_string(codec)), mono(codec));
        }
        // MPX takes the device through mpx() as well, then add sets it again to the same value.
        add("mpx", mpx(device));
    }
    return out;
}

// The low text with what the mode adds taken out again, for comparison with the standard text.
std::string without_low_parts(std::string text, const AoipConfig& cfg) {
    // Removes every occurrence, searching again from the start after each erase.
    auto erase_all = [&](const std::string& part) {
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part))
            text.erase(at, part.size());
    };
    // The MPX block time in microseconds. The low-latency test expects it to be 1333.
    auto block = std::to_string(pipeline::describe::mpx_block_us(cfg.mpx));
    // A standard MPX ALSA source names one block as both buffer and period, while low mode names 8
    // blocks of buffer. With a block of 1333, the standard pair is inserted before the low one,
    // and then " buffer-time=10664 latency-time=1333" is erased.
    if (cfg.profile == Profile::Mpx) {
        // The standard ALSA source already names one block as buffer and period.
        auto at = text.find("alsasrc ");
        if (at != std::string::npos)
            text.replace(text.find(" buffer-time=", at), 0, " buffer-time=" + block +
                                                               " latency-time=" + block);
        erase_all(" buffer-time=" + std::to_string(8 * std::stoull(block)) +
                  " latency-time=" + block);
    } else {
        erase_all(" buffer-time=20000 latency-time=5000");
        auto at = text.find("alsasrc ");
        if (at != std::string::npos)
            text.replace(text.find(" ! ", at), 0, " buffer-time=0 latency-time=0");
    }
    // Playback, every profile; behind SRT the sink also starts SRT's latency early.
    erase_all(" buffer-time=40000 latency-time=10000 processing-deadline=0");
    erase_all(" ts-offset=-20000000");
    erase_all(" sync=false"); // the sender's network sinks
    erase_all(pipeline::describe::kLowOpusOptions);
    // Lost packets reach no sink as gaps where the decoder would hand them on.
    if (auto at = text.find(" do-lost=false "); at != std::string::npos)
        text.replace(at, std::string(" do-lost=false ").size(), " do-lost=true ");
    // On the receive side, low mode puts the SRT latency right after the listening URI.
    if (text.starts_with("srtsrc uri=srt://:5004 latency=20 ! ")) // SRT on the receiving side
        text.erase(std::string("srtsrc uri=srt://:5004").size(), std::string(" latency=20").size());
    // On the send side it comes last, after " sync=false" has already been erased. 11 is the
    // length of " latency=20".
    auto srt_end = text.rfind(" latency=20");
    if (srt_end != std::string::npos && srt_end + 11 == text.size())
        text.erase(srt_end); // SRT on the sending side, at the end
    // Low mode caps the jitter latency at 20 ms, so the profile's own value is written back in its
    // place.
    auto jb = text.find("rtpjitterbuffer latency=");
    if (jb != std::string::npos) {
        auto digits = jb + std::string("rtpjitterbuffer latency=").size();
        auto configured = cfg.profile == Profile::Mono     ? cfg.mono.jitter_buffer_ms
                          : cfg.profile == Profile::Stereo ? cfg.stereo.jitter_buffer_ms
                                                           : cfg.mpx.jitter_buffer_ms;
        text.replace(digits, text.find(' ', digits) - digits, std::to_string(configured));
    }
    return text;
}

// A configuration with no latency mode must give exactly the same texts as an explicit Standard
// one. Neither may contain Opus frame options or an SRT latency.
TEST(LatencyModeDescription, StandardAndAbsentGiveTheSameTexts) {
    // Keeps the warnings from the serial-device combinations in the capture instead of the test
    // output.
    testlog::LogCapture log({pipeline::kRxTarget});
    for (auto& c : combinations()) {
        SCOPED_TRACE(c.name);
        auto standard = c.cfg;
        standard.latency_mode = config::LatencyMode::Standard;
        EXPECT_EQ(pipeline::tx::describe(standard), pipeline::tx::describe(c.cfg));
        EXPECT_EQ(pipeline::rx::describe(standard), pipeline::rx::describe(c.cfg));
        for (auto& text : {pipeline::tx::describe(c.cfg), pipeline::rx::describe(c.cfg)}) {
            EXPECT_EQ(text.find("frame-size"), std::string::npos) << text;
            EXPECT_EQ(text.find("srt://:5004 latency"), std::string::npos) << text;
            EXPECT_FALSE(text.ends_with("latency=20")) << text;
        }
    }
}

// Undoing the low additions must give back the standard text exactly, which proves low mode adds
// only buffers, Opus frame options and latencies.
TEST(LatencyModeDescription, LowAddsOnlyBuffersFramesAndLatencies) {
    testlog::LogCapture log({pipeline::kRxTarget});
    for (auto& c : combinations()) {
        SCOPED_TRACE(c.name);
        auto low = c.cfg;
        low.latency_mode = config::LatencyMode::Low;
        auto tx = pipeline::tx::describe(low);
        auto rx = pipeline::rx::describe(low);
        // Nothing else changes: not the codec, rates, bit rate, payload or addresses.
        EXPECT_EQ(without_low_parts(tx, low), pipeline::tx::describe(c.cfg)) << tx;
        EXPECT_EQ(without_low_parts(rx, low), pipeline::rx::describe(c.cfg)) << rx;
        // Opus conceals lost packets itself. Mono always receives Opus, and stereo does only with
        // the Opus codec.
        const bool decoder_conceals =
            c.cfg.profile == Profile::Mono ||
            (c.cfg.profile == Profile::Stereo && c.cfg.stereo.codec == Codec::Opus);
        EXPECT_NE(rx.find(decoder_conceals ? " do-lost=true " : " do-lost=false "),
                  std::string::npos)
            << rx;

        bool mpx_profile = c.cfg.profile == Profile::Mpx;
        // MPX captures 8 blocks of 1333 µs (10664 µs in all), the other profiles 4 periods of 5000
        // µs.
        std::string buffers = mpx_profile ? " buffer-time=10664 latency-time=1333"
                                          : " buffer-time=20000 latency-time=5000";
        // MPX has no SRT, so its sink gets no offset for SRT's latency.
        std::string playback =
            std::string(" buffer-time=40000 latency-time=10000 processing-deadline=0") +
            (mpx_profile ? "" : " ts-offset=-20000000");
        // Auto and PipeWire sources get no buffer properties in any mode.
        const std::pair<std::string, std::string> by_device[] = {
            {"auto", "autoaudiosrc ! "},
            {"default", "pulsesrc" + buffers + " ! "},
            {"hw:1,0", "alsasrc device=hw:1,0" + buffers + " ! "},
            {"42", "pipewiresrc target-object=42 ! "},
            {"Studio A", "pulsesrc device=\"Studio A\"" + buffers + " ! "},
        };
        // The serial "42" falls back to the default PulseAudio sink in low mode too, still with
        // the playback settings.
        const std::pair<std::string, std::string> sinks[] = {
            {"auto", "autoaudiosink"},
            {"default", "pulsesink device=default sync=true" + playback},
            {"hw:1,0", "alsasink device=hw:1,0 sync=true" + playback},
            {"42", "pulsesink device=default sync=true" + playback},
            {"Studio A", "pulsesink device=\"Studio A\" sync=true" + playback},
        };
        for (auto& [device, source] : by_device) {
            if (device == low.audio_in) {
                EXPECT_TRUE(tx.starts_with(source)) << tx;
            }
        }
        for (auto& [device, sink] : sinks) {
            if (device == low.audio_out) {
                EXPECT_TRUE(rx.ends_with(" ! " + sink)) << rx;
            }
        }

        // Every combination uses the default jitter settings of 200 ms or 50 ms, so the 20 ms cap
        // applies in all of them.
        EXPECT_NE(rx.find("rtpjitterbuffer latency=20 "), std::string::npos) << rx;
        // The sender's network sink sends each packet as soon as it is made.
        EXPECT_EQ(rx.find(" sync=false"), std::string::npos) << rx;
        // MPX ends with the UDP sink and has no SRT on either end, so the SRT checks below are
        // skipped.
        if (mpx_profile) {
            EXPECT_TRUE(tx.ends_with(" ! udpsink host=127.0.0.1 port=5004 sync=false")) << tx;
            continue;
        }
        // The SRT sender gets a 20 ms latency and does not sync to the clock, and the receiver
        // starts with the same 20 ms.
        EXPECT_TRUE(tx.ends_with(" ! srtsink uri=srt://127.0.0.1:5004 latency=20 sync=false"))
            << tx;
        EXPECT_TRUE(rx.starts_with("srtsrc uri=srt://:5004 latency=20 ! ")) << rx;
        bool opus = c.cfg.profile == Profile::Mono || c.cfg.stereo.codec == Codec::Opus;
        EXPECT_EQ(tx.find("opusenc bitrate=") != std::string::npos &&
                      tx.find("frame-size=5 audio-type=restricted-lowdelay ! ") !=
                          std::string::npos,
                  opus && c.cfg.mono.codec == Codec::Opus)
            << tx;
    }
}

// A configured SRT latency goes to both ends in both modes. Only low mode adds sync=false and
// offsets the sink by that latency: 8000 ms becomes ts-offset=-8000000000 ns.
TEST(LatencyModeDescription, ConfiguredSrtLatencyReachesBothEnds) {
    for (auto mode : {std::optional<config::LatencyMode>{}, std::optional(config::LatencyMode::Low)}) {
        for (auto& cfg : {stereo(Codec::Pcm), mono(Codec::Opus)}) {
            auto c = cfg;
            c.latency_mode = mode;
            c.network.srt_latency_ms = 8000;
            auto tx = pipeline::tx::describe(c);
            auto rx = pipeline::rx::describe(c);
            EXPECT_TRUE(tx.ends_with(std::string("srtsink uri=srt://127.0.0.1:5004 latency=8000") +
                                     (mode ? " sync=false" : "")))
                << tx;
            EXPECT_TRUE(rx.starts_with("srtsrc uri=srt://:5004 latency=8000 ! ")) << rx;
            // The playing sink does not wait for SRT's latency a second time.
            EXPECT_EQ(rx.ends_with(" ts-offset=-8000000000"), mode.has_value()) << rx;
        }
        // MPX has no SRT: the setting changes nothing there.
        auto m = mpx("default");
        m.latency_mode = mode;
        auto before = std::pair(pipeline::tx::describe(m), pipeline::rx::describe(m));
        m.network.srt_latency_ms = 8000;
        EXPECT_EQ(std::pair(pipeline::tx::describe(m), pipeline::rx::describe(m)), before);
    }
}

// Standard mode uses the profile's own jitter setting. Low mode takes the smaller of that setting
// and 20, so 200 becomes 20 while 8 stays 8.
TEST(LatencyModeDescription, JitterLatencyTheLoopStartsFrom) {
    struct Case {
        const char* name;
        AoipConfig cfg;
        std::optional<config::LatencyMode> mode;
        std::uint32_t profile_jitter;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"standard stereo, its own setting", stereo(Codec::Opus), {}, 200, 200},
        {"explicit standard", mono(Codec::Opus), config::LatencyMode::Standard, 300, 300},
        {"low stereo capped", stereo(Codec::Opus), config::LatencyMode::Low, 200, 20},
        {"low stereo below the cap", stereo(Codec::Pcm), config::LatencyMode::Low, 8, 8},
        {"low mono capped", mono(Codec::Opus), config::LatencyMode::Low, 200, 20},
        {"low mpx capped", mpx("default"), config::LatencyMode::Low, 50, 20},
        {"low mpx below the cap", mpx("default"), config::LatencyMode::Low, 12, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = c.cfg;
        cfg.latency_mode = c.mode;
        // Both the stereo and mono fields are set, so whichever the profile reads has the case's
        // value. MPX keeps its own field, which is set only for MPX cases.
        cfg.stereo.jitter_buffer_ms = cfg.mono.jitter_buffer_ms = c.profile_jitter;
        if (cfg.profile == Profile::Mpx)
            cfg.mpx.jitter_buffer_ms = c.profile_jitter;
        EXPECT_EQ(pipeline::rx::jitter_latency_ms(cfg), c.expected);
        // In low mode the receive text must start its jitter buffer at the same value
        // jitter_latency_ms returns.
        if (c.mode == config::LatencyMode::Low) { // the description starts where the loop does
            EXPECT_NE(pipeline::rx::describe(cfg).find("rtpjitterbuffer latency=" +
                                                       std::to_string(c.expected) + " "),
                      std::string::npos);
        }
    }
}

// The expected delay is read off the same buffers the descriptions ask for: a change to one that
// the other does not follow shows here.
TEST(ExpectedDelay, StagesMatchTheBuffersOfTheDescriptions) {
    // Returns the first capture group as a number, or nullopt when the pattern does not match.
    auto number = [](const std::string& text, const std::string& pattern) -> std::optional<double> {
        std::smatch m;
        if (!std::regex_search(text, m, std::regex(pattern)))
            return std::nullopt;
        return std::stod(m[1]);
    };
    for (auto mode : {std::optional<config::LatencyMode>{}, std::optional(config::LatencyMode::Low)}) {
        for (auto& c : combinations()) {
            // Only combinations with PulseAudio sources are checked, because the capture and
            // playback figures below are read from pulsesrc and pulsesink.
            if (c.cfg.audio_in != "default" && c.cfg.audio_in != "Studio A")
                continue; // the sound server's elements; other kinds keep their own buffers
            auto cfg = c.cfg;
            cfg.latency_mode = mode;
            SCOPED_TRACE(c.name + (mode ? ", low" : ", standard"));
            const auto parts = pipeline::delay::expected(cfg);
            const auto tx = pipeline::tx::describe(cfg), rx = pipeline::rx::describe(cfg);
            // Low latency mode counts one capture period and the playback ring less one period.
            auto capture = number(tx, R"(^pulsesrc[^!]* latency-time=(\d+))");
            auto ring = number(rx, R"(pulsesink[^!]* buffer-time=(\d+))");
            auto period = number(rx, R"(pulsesink[^!]* latency-time=(\d+))");
            EXPECT_DOUBLE_EQ(parts.capture_ms, capture ? *capture / 1000 : 200.0) << tx;
            // The playback stage is the ring less one period, (40000 - 10000) / 1000 = 30 ms, or
            // 200 ms when the sink has no buffer properties.
            EXPECT_DOUBLE_EQ(parts.playback_ms, ring ? (*ring - *period) / 1000 : 200.0) << rx;
            // Every receive text has a jitter buffer, so the match is dereferenced without a
            // check.
            EXPECT_DOUBLE_EQ(parts.jitter_ms, *number(rx, R"(rtpjitterbuffer latency=(\d+))")) << rx;
            if (cfg.profile == Profile::Mpx) {
                EXPECT_EQ(parts.network_ms, 0.0);
            } else {
                // Both SRT ends must carry the same latency, and the network stage equals it.
                // Without one the stage is 125 ms.
                auto srt = number(rx, R"(srtsrc uri=\S+ latency=(\d+))");
                EXPECT_EQ(srt, number(tx, R"(srtsink uri=\S+ latency=(\d+))")) << tx;
                EXPECT_DOUBLE_EQ(parts.network_ms, srt ? *srt : 125.0) << rx;
            }
            EXPECT_GT(parts.codec_ms, 0.0);
            // The total is the plain sum of the five stages.
            EXPECT_DOUBLE_EQ(parts.total_ms(), parts.capture_ms + parts.codec_ms + parts.network_ms +
                                                   parts.jitter_ms + parts.playback_ms);
        }
    }
    // What the console shows for the low-latency links the benchmark measures.
    struct Case {
        const char* name;
        AoipConfig cfg;
        const char* json;
    };
    // Clears any configured SRT latency unless one is passed in, so the defaults apply.
    auto low = [](AoipConfig c, std::optional<std::uint32_t> srt = {}) {
        c.latency_mode = config::LatencyMode::Low;
        c.network.srt_latency_ms = srt;
        return c;
    };
    // Low stereo Opus sums to 5 + 7.5 + 20 + 20 + 30 = 82.5 ms, and with SRT at 250 to 312.5.
    // PCM's codec stage is 6.8. For MPX, 1.333 ms of capture shows as 1.3 and the total is 54.9.
    // Standard stereo Opus sums to 200 + 26.5 + 125 + 200 + 200 = 751.5.
    const Case cases[] = {
        {"stereo opus", low(stereo(Codec::Opus)),
         R"({"capture_ms":5,"codec_ms":7.5,"network_ms":20,"jitter_ms":20,"playback_ms":30,"total_ms":82.5})"},
        {"stereo opus, srt 250", low(stereo(Codec::Opus), 250),
         R"({"capture_ms":5,"codec_ms":7.5,"network_ms":250,"jitter_ms":20,"playback_ms":30,"total_ms":312.5})"},
        {"pcm", low(stereo(Codec::Pcm)),
         R"({"capture_ms":5,"codec_ms":6.8,"network_ms":20,"jitter_ms":20,"playback_ms":30,"total_ms":81.8})"},
        {"mpx", low(mpx("default")),
         R"({"capture_ms":1.3,"codec_ms":3.6,"network_ms":0,"jitter_ms":20,"playback_ms":30,"total_ms":54.9})"},
        {"stereo opus, standard", stereo(Codec::Opus),
         R"({"capture_ms":200,"codec_ms":26.5,"network_ms":125,"jitter_ms":200,"playback_ms":200,"total_ms":751.5})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pipeline::delay::to_json(pipeline::delay::expected(c.cfg)), c.json) << c.name;
}

// Parses the low texts for default and ALSA devices and reads the properties back from the built
// elements. Mono with a non-Opus codec is left out because its send text fails to link.
TEST(DescriptionParse, LowLatencyTextsBuildWithTheirProperties) {
    for (auto& c : combinations()) {
        if (c.cfg.audio_in != "default" && c.cfg.audio_in != "hw:1,0")
            continue;
        if (c.cfg.profile == Profile::Mono && c.cfg.mono.codec != Codec::Opus)
            continue; // refused in every mode
        SCOPED_TRACE(c.name);
        auto low = c.cfg;
        low.latency_mode = config::LatencyMode::Low;
        for (auto& text : {pipeline::tx::describe(low), pipeline::rx::describe(low)}) {
            auto parsed = parse(text);
            ASSERT_EQ(parsed.error, "") << text;
            for (auto* e : elements(parsed.pipeline.get())) {
                std::string factory = GST_OBJECT_NAME(gst_element_get_factory(e));
                if (factory == "opusenc") {
                    gint frame = 0, type = 0;
                    g_object_get(e, "frame-size", &frame, "audio-type", &type, nullptr);
                    EXPECT_EQ(frame, 5);
                    EXPECT_EQ(type, 2051); // restricted-lowdelay
                }
                if (factory == "srtsink" || factory == "srtsrc") {
                    gint latency = 0;
                    g_object_get(e, "latency", &latency, nullptr);
                    EXPECT_EQ(latency, 20) << factory;
                }
                bool device = factory.starts_with("pulse") || factory.starts_with("alsa");
                if (device && factory.ends_with("src")) {
                    gint64 buffer = 0, period = 0;
                    g_object_get(e, "buffer-time", &buffer, "latency-time", &period, nullptr);
                    bool mpx_profile = c.cfg.profile == Profile::Mpx;
                    // MPX captures in 1333 µs periods with a buffer of 8 periods, and the other
                    // profiles in 5000 µs periods with a buffer of 4.
                    EXPECT_EQ(period, mpx_profile ? 1333 : 5000) << factory;
                    EXPECT_EQ(buffer, (mpx_profile ? 8 : 4) * period) << factory;
                }
                if (device && factory.ends_with("sink")) {
                    gint64 buffer = 0, period = 0;
                    // The deadline starts at 1, so reading 0 shows the property really was set to
                    // 0.
                    guint64 deadline = 1;
                    gint64 offset = 0;
                    g_object_get(e, "buffer-time", &buffer, "latency-time", &period,
                                 "processing-deadline", &deadline, "ts-offset", &offset, nullptr);
                    EXPECT_EQ(std::pair(buffer, period), std::pair(gint64{40000}, gint64{10000}))
                        << factory;
                    EXPECT_EQ(deadline, 0u) << factory;
                    // The offset is in nanoseconds: -20 ms is -20 × GST_MSECOND. MPX has no SRT
                    // and keeps 0.
                    EXPECT_EQ(offset, c.cfg.profile == Profile::Mpx ? 0 : -20 * GST_MSECOND)
                        << factory;
                }
            }
        }
    }
}
