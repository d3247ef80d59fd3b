// The receiving side tells why an encrypted link does not come up: a listener and a caller with
// different passphrases, both in this process, and the receive log.

#include "log_capture.hpp"
#include "temp_home.hpp"

#include "pipeline/gst.hpp"
#include "pipeline/srt_refusals.hpp"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace gst = corvane::pipeline::gst;

gst::ElementPtr playing(const std::string& description) {
    GError* error = nullptr;
    GstElement* raw = gst_parse_launch(description.c_str(), &error);
    gst::ElementPtr p(raw ? GST_ELEMENT(gst_object_ref_sink(raw)) : nullptr);
    gst::ErrorPtr owned(error);
    EXPECT_FALSE(owned) << owned->message;
    if (p)
        gst_element_set_state(p.get(), GST_STATE_PLAYING);
    return p;
}

void stop(gst::ElementPtr& p) {
    if (p)
        gst_element_set_state(p.get(), GST_STATE_NULL);
}

std::size_t refusals(const corvane::testlog::LogCapture& log) {
    std::size_t n = 0;
    for (const auto& r : log.records())
        n += r.target == corvane::pipeline::kRxTarget && r.level == spdlog::level::warn &&
             r.text.starts_with("RX: conexión SRT rechazada: la frase de cifrado no coincide");
    return n;
}

TEST(SrtRefusals, WrongPassphraseIsLoggedOnTheReceivingSideOnce) {
    gst_init(nullptr, nullptr);
    corvane::pipeline::watch_srt_refusals(); // before the first SRT element
    corvane::testlog::LogCapture log({corvane::pipeline::kRxTarget});
    const auto port = std::to_string(corvane::test::free_udp_port());

    auto listener = playing("srtsrc uri=srt://:" + port +
                            " passphrase=frase-del-receptor pbkeylen=32 ! fakesink");
    auto caller = playing(
        "audiotestsrc is-live=true ! opusenc ! rtpopuspay ! srtsink uri=srt://127.0.0.1:" + port +
        " passphrase=otra-frase-distinta pbkeylen=32");
    for (int i = 0; i < 100 && refusals(log) == 0; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(refusals(log), 1u);
    // The caller keeps retrying; the line is not repeated within 10 s.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(refusals(log), 1u);
    for (const auto& r : log.records())
        EXPECT_EQ(r.text.find("frase-del-receptor"), std::string::npos) << r.text;
    stop(caller);
    stop(listener);
}

} // namespace
