/*
 * Listens on GStreamer's debug log and turns the SRT library's encryption-related warnings into
 * one warn line on the receive logger. `watch_srt_refusals` installs `on_log` once. `on_log`
 * filters by category and level, looks for words of a handshake refusal, and rate-limits through
 * an atomic timestamp, because the log function runs on whichever thread logs.
 */
#include "pipeline/srt_refusals.hpp"

#include "pipeline/log.hpp"

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace corvane::pipeline {
namespace {

constexpr auto kRepeatAfter = std::chrono::seconds(10);
// Atomic because the log function is called from streaming threads; written only through the
// compare-exchange in on_log.
std::atomic<std::int64_t> last_logged{0}; // steady-clock seconds, 0: never

bool names_encryption(std::string_view text) {
    for (std::string_view word : {"KMREQ", "BADSECRET", "UNSECURE", "passphrase"})
        if (text.find(word) != std::string_view::npos)
            return true;
    return false;
}

void on_log(GstDebugCategory* category, GstDebugLevel level, const gchar*, const gchar*, gint,
            GObject*, GstDebugMessage* message, gpointer) {
    // Higher levels are less severe (INFO, DEBUG and below), so only ERROR and WARNING messages
    // from the "srtlib" category pass.
    if (level > GST_LEVEL_WARNING ||
        std::string_view(gst_debug_category_get_name(category)) != "srtlib")
        return;
    const gchar* text = gst_debug_message_get(message);
    if (!text || !names_encryption(text))
        return;
    // Adding 1 keeps a real reading from ever being 0, which marks "never logged".
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count() +
               1;
    auto last = last_logged.load();
    if (last != 0 && now - last < kRepeatAfter.count())
        return;
    // When two threads pass the check at once, only the one whose `last` is still current stores
    // `now` and logs; the other returns silently.
    if (!last_logged.compare_exchange_strong(last, now))
        return;
    logger(kRxTarget)->warn("RX: conexión SRT rechazada: la frase de cifrado no coincide con la "
                            "del otro extremo (o falta en uno de los dos)");
}

} // namespace

void watch_srt_refusals() {
    // The static initialiser runs the setup exactly once, even if the function is called again.
    static const bool once = [] {
        const char* env = std::getenv("GST_DEBUG");
        // Only when GST_DEBUG is unset or empty is the default printer removed; otherwise both
        // printers stay.
        if (!env || !*env)
            gst_debug_remove_log_function(gst_debug_log_default);
        // Lets the library's warnings be produced at all, even without GST_DEBUG, so that on_log
        // sees them.
        gst_debug_set_threshold_for_name("srtlib", GST_LEVEL_WARNING);
        gst_debug_add_log_function(on_log, nullptr, nullptr);
        return true;
    }();
    (void)once;
}

} // namespace corvane::pipeline
