// Launch descriptions of the transmit and receive pipelines: whole texts per profile, codec,
// device and rate, and device names or addresses that try to change the pipeline's structure.

#include "log_capture.hpp"
#include "pipeline/describe.hpp"
#include "pipeline/gst.hpp"
#include "pipeline/rx.hpp"
#include "pipeline/tx.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace corvane;
namespace gst = corvane::pipeline::gst;
using config::AoipConfig;
using config::Codec;
using config::Profile;

const std::string kTxStereoHead = "pulsesrc ! audioconvert ! audioresample ! "
                                  "audio/x-raw,channels=2 ! level message=true ! audioconvert ! "
                                  "audioresample ! audio/x-raw,rate=";
const std::string kTxMonoHead = "pulsesrc ! audioconvert ! audioresample ! "
                                "audio/x-raw,channels=1 ! level message=true ! audioconvert ! "
                                "audioresample ! audio/x-raw,rate=";
const std::string kSrtOut = " ! srtsink uri=srt://127.0.0.1:5004";
const std::string kRxStereoTail = " ! audioconvert ! audioresample ! level message=true ! "
                                  "audioconvert ! pulsesink device=default sync=true";
const std::string kJitter = " ! rtpjitterbuffer latency=200 do-lost=true do-retransmission=false ! ";

AoipConfig base() {
    AoipConfig c;
    c.network.destination_ip = "127.0.0.1";
    return c;
}

AoipConfig stereo(Codec codec, std::uint32_t rate = 48000, std::uint32_t kbps = 256) {
    auto c = base();
    c.profile = Profile::Stereo;
    c.stereo.codec = codec;
    c.stereo.sample_rate = rate;
    c.stereo.bitrate_kbps = kbps;
    return c;
}

AoipConfig mono(Codec codec) {
    auto c = base();
    c.profile = Profile::Mono;
    c.mono.codec = codec;
    return c;
}

AoipConfig mpx(std::string device) {
    auto c = base();
    c.profile = Profile::Mpx;
    c.audio_in = c.audio_out = std::move(device);
    return c;
}

struct DescriptionCase {
    const char* name;
    AoipConfig cfg;
    std::string expected;
};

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
    for (auto& c : cases)
        EXPECT_EQ(pipeline::tx::describe(c.cfg), c.expected) << c.name;
}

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
        auto mono_cfg = mono(Codec::Opus);
        mono_cfg.mono.sample_rate = configured;
        EXPECT_NE(pipeline::tx::describe(mono_cfg).find("audio/x-raw,rate=" + std::to_string(used) +
                                                         ",channels=1 ! opusenc"),
                  std::string::npos)
            << configured;
    }
}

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
    for (auto& [device, expected] : cases)
        EXPECT_EQ(pipeline::tx::audio_src(device, 0), expected) << device;
    EXPECT_EQ(pipeline::tx::audio_src("hw:0,0", 1333),
              "alsasrc device=hw:0,0 buffer-time=1333 latency-time=1333");
}

TEST(TransmitDescription, EncoderByCodec) {
    EXPECT_EQ(pipeline::tx::codec_encoder(Codec::Opus, 128), "opusenc bitrate=128000");
    EXPECT_EQ(pipeline::tx::codec_encoder(Codec::Aac, 256), "avenc_aac bitrate=256000");
    EXPECT_EQ(pipeline::tx::codec_encoder(Codec::Mp3, 320), "lamemp3enc bitrate=320");
    EXPECT_EQ(pipeline::tx::codec_encoder(Codec::Flac, 999), "flacenc");
    EXPECT_EQ(pipeline::tx::codec_encoder(Codec::Pcm, 999), "audioconvert ! audio/x-raw,format=S16BE");
}

TEST(ReceiveDescription, WholeTexts) {
    auto mpx_defaults = base();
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
         "do-retransmission=false ! rtpL16depay ! audioconvert ! pulsesink device=default sync=true"},
    };
    for (auto& c : cases)
        EXPECT_EQ(pipeline::rx::describe(c.cfg), c.expected) << c.name;
}

TEST(ReceiveDescription, SinkByDevice) {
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
    EXPECT_TRUE(log.texts(pipeline::kRxTarget).empty());

    EXPECT_EQ(pipeline::rx::audio_sink(" 42 "), "pulsesink device=default sync=true");
    EXPECT_EQ(log.records(),
              (std::vector<testlog::LogRecord>{
                  {spdlog::level::warn, pipeline::kRxTarget,
                   "Serial de sink PipeWire '42' no soportado directamente; usando default"}}));
}

// --- Through the launch parser ---------------------------------------------------------------

struct Parsed {
    gst::ElementPtr pipeline;
    std::string error;
};

Parsed parse(const std::string& description) {
    gst_init(nullptr, nullptr);
    GError* raw_error = nullptr;
    GstElement* raw = gst_parse_launch(description.c_str(), &raw_error);
    gst::ErrorPtr error(raw_error);
    return {gst::ElementPtr(raw ? GST_ELEMENT(gst_object_ref_sink(raw)) : nullptr),
            error ? error->message : ""};
}

std::vector<GstElement*> elements(GstElement* pipeline) {
    std::vector<GstElement*> out;
    gst::IteratorPtr it(gst_bin_iterate_recurse(GST_BIN(pipeline)));
    gst_iterator_foreach(
        it.get(),
        [](const GValue* v, gpointer list) {
            static_cast<std::vector<GstElement*>*>(list)->push_back(
                GST_ELEMENT(g_value_get_object(v)));
        },
        &out);
    return out;
}

// The string property of the one element made by `factory`.
std::vector<std::string> property_of(GstElement* pipeline, const char* factory,
                                     const char* property) {
    std::vector<std::string> out;
    for (auto* e : elements(pipeline)) {
        if (std::string(GST_OBJECT_NAME(gst_element_get_factory(e))) != factory)
            continue;
        gchar* raw = nullptr;
        g_object_get(e, property, &raw, nullptr);
        gst::CharPtr value(raw);
        out.emplace_back(value ? value.get() : "");
    }
    return out;
}

TEST(DescriptionParse, EveryProfileAndCodecBuilds) {
    for (auto codec : {Codec::Opus, Codec::Aac, Codec::Mp3, Codec::Flac, Codec::Pcm}) {
        for (auto& text : {pipeline::tx::describe(stereo(codec)), pipeline::rx::describe(stereo(codec))}) {
            auto parsed = parse(text);
            EXPECT_EQ(parsed.error, "") << text;
            EXPECT_TRUE(parsed.pipeline && GST_IS_PIPELINE(parsed.pipeline.get())) << text;
        }
        auto rx_mono = parse(pipeline::rx::describe(mono(codec)));
        EXPECT_EQ(rx_mono.error, "");
    }
    for (auto& text : {pipeline::tx::describe(mono(Codec::Opus)), pipeline::tx::describe(mpx("hw:0,0")),
                       pipeline::rx::describe(mpx("default"))})
        EXPECT_EQ(parse(text).error, "") << text;
}

TEST(DescriptionParse, MonoRefusesEveryEncoderButOpus) {
    for (auto codec : {Codec::Aac, Codec::Mp3, Codec::Flac, Codec::Pcm}) {
        auto parsed = parse(pipeline::tx::describe(mono(codec)));
        EXPECT_TRUE(parsed.error.starts_with("could not link ")) << parsed.error;
    }
}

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
    auto reference = parse(describe(benign));
    ASSERT_EQ(reference.error, "") << describe(benign);
    auto count = elements(reference.pipeline.get()).size();
    for (auto& text : kHostile) {
        auto description = describe(text);
        auto parsed = parse(description);
        ASSERT_EQ(parsed.error, "") << description;
        EXPECT_EQ(elements(parsed.pipeline.get()).size(), count) << description;
        EXPECT_EQ(property_of(parsed.pipeline.get(), factory, property),
                  std::vector<std::string>{held(text)})
            << description;
    }
}

std::string same(const std::string& s) { return s; }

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
            auto c = mpx("hw:" + d);
            return pipeline::tx::describe(c);
        },
        "0,0", "alsasrc", "device", [](const std::string& d) { return "hw:" + d; });
}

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
    c.network.passphrase = std::move(passphrase);
    return c;
}

TEST(Encryption, BothSrtEndsTakeThePassphraseAndMpxNone) {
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
    auto m = mpx("default");
    EXPECT_EQ(pipeline::tx::describe(with_passphrase(m, "contraseña-larga")), pipeline::tx::describe(m));
    EXPECT_EQ(pipeline::rx::describe(with_passphrase(m, "contraseña-larga")), pipeline::rx::describe(m));
}

const std::vector<std::string> kHostilePassphrases = {
    "a\" ! fakesink name=x", "back\\slash\\",       "spaces in between ",
    "\"wrapped in quotes\"",  "NULLNULLNULL",          "a=b c=d e=f",
    "excl!mation!!",          "ñandú—clave",           std::string(79, '"'),
};

// Whatever the passphrase holds, it stays the one value of one property, and the log never shows
// it.
TEST(Encryption, HostilePassphraseStaysOneValueAndIsMaskedInTheLog) {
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
            int keylen = 0;
            for (auto* e : elements(parsed.pipeline.get()))
                if (std::string(GST_OBJECT_NAME(gst_element_get_factory(e))) == factory)
                    g_object_get(e, "pbkeylen", &keylen, nullptr);
            EXPECT_EQ(keylen, 32) << text;

            auto logged = pipeline::describe::for_log(text);
            EXPECT_EQ(logged.find(p), std::string::npos) << logged;
            EXPECT_NE(logged.find("passphrase=*** pbkeylen=32"), std::string::npos) << logged;
            // Only the value goes: the rest of the description is what it was.
            EXPECT_EQ(logged, pipeline::describe::for_log(describe("benign-passphrase"))) << p;
        }
    }
}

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
