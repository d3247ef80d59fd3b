/*
 * Holds helpers that the transmit and receive pipelines share. `parse` turns a launch description
 * into an owned element. `store_levels` and `ends_run` each take one bus message and return
 * whether they consumed it, so a bus watch can try them in turn. `u64_field` reads a counter out
 * of a structure. `find_element` walks a bin tree for an element by factory name. None of them
 * keeps state between calls, and the stats record is written only through its `write` callback.
 */
#include "pipeline/running.hpp"

#include <cstring>
#include <vector>

namespace corvane::pipeline::running {
std::expected<gst::ElementPtr, std::string> parse(const std::string& description) {
    GError* raw_error = nullptr;
    GstElement* raw = gst_parse_launch(description.c_str(), &raw_error);
    // Sinking the reference hands it to the smart pointer, which then releases it along with any
    // other path out of this function.
    gst::ElementPtr element(raw ? GST_ELEMENT(gst_object_ref_sink(raw)) : nullptr);
    gst::ErrorPtr error(raw_error);
    // An error wins even when the parser also returned a partly built pipeline; that element is
    // released with `element` on return.
    if (error)
        return std::unexpected(std::string(error->message));
    // No element and no error yields an unexpected with an empty message.
    if (!element)
        return std::unexpected(std::string());
    return element;
}

bool store_levels(GstMessage* message, stats::SharedStats& stats) {
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ELEMENT || !gst_message_has_name(message, "level"))
        return false;
    const GValue* rms = gst_structure_get_value(gst_message_get_structure(message), "rms");
    // The level element still reports its values in a GValueArray.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (!rms || !G_VALUE_HOLDS(rms, g_value_array_get_type()))
        return true;
    auto* array = static_cast<GValueArray*>(g_value_get_boxed(rms));
    std::vector<double> values;
    // Entries that are not doubles are skipped, so a channel's value can move down an index when
    // an earlier entry had another type.
    for (guint i = 0; array && i < array->n_values; ++i) {
        const GValue* v = &array->values[i];
        if (G_VALUE_HOLDS_DOUBLE(v))
            values.push_back(g_value_get_double(v));
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (values.empty())
        return true;
    // One value gives both sides the same figure, e.g. rms {-20.0} stores -20/-20; {-18.0, -22.0}
    // stores -18/-22; a third or later channel is ignored.
    auto left = static_cast<float>(values[0]);
    auto right = static_cast<float>(values.size() > 1 ? values[1] : values[0]);
    stats.write([&](stats::Stats& s) {
        s.level_l = left;
        s.level_r = right;
    });
    return true;
}

bool ends_run(GstMessage* message, spdlog::logger& log, std::string_view eos_text,
              std::string_view error_prefix, stats::SharedStats& stats) {
    // Only end-of-stream and error end the run; both leave the switch and mark the record stopped,
    // any other type returns before touching it.
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS:
        log.info("{}", eos_text);
        break;
    case GST_MESSAGE_ERROR: {
        GError* raw = nullptr;
        gst_message_parse_error(message, &raw, nullptr);
        gst::ErrorPtr error(raw);
        log.error("{}{}", error_prefix, error ? error->message : "");
        break;
    }
    default:
        return false;
    }
    stats.write([](stats::Stats& s) { s.mark_stopped(); });
    return true;
}

std::uint64_t u64_field(const GstStructure* s, const char* name) {
    // An absent field and one of another type both give 0, so callers cannot tell them apart from
    // a real zero count.
    guint64 value = 0;
    if (s && gst_structure_get_uint64(s, name, &value))
        return value;
    return 0;
}

gst::ElementPtr find_element(GstElement* pipeline, const char* factory_part) {
    gst::IteratorPtr it(gst_bin_iterate_recurse(GST_BIN(pipeline)));
    GValue item = G_VALUE_INIT;
    gst::ElementPtr found;
    bool done = false;
    while (!done) {
        // On RESYNC the iterator starts over and elements already seen come again, which is
        // harmless because the walk stops at the first match.
        switch (gst_iterator_next(it.get(), &item)) {
        case GST_ITERATOR_OK: {
            auto* element = GST_ELEMENT(g_value_get_object(&item));
            GstElementFactory* factory = gst_element_get_factory(element);
            // The match is a substring test, e.g. "srt" matches both "srtsrc" and "srtsink";
            // whichever the iteration reaches first is returned.
            if (factory && std::strstr(gst_plugin_feature_get_name(factory), factory_part)) {
                // The item's own reference is dropped by g_value_reset below, so the result takes
                // a reference of its own.
                found = gst::add_ref(element);
                done = true;
            }
            g_value_reset(&item);
            break;
        }
        case GST_ITERATOR_RESYNC:
            gst_iterator_resync(it.get());
            break;
        case GST_ITERATOR_ERROR:
        case GST_ITERATOR_DONE:
            done = true;
            break;
        }
    }
    // Releases whatever the item still holds when the walk ends.
    g_value_unset(&item);
    return found;
}

} // namespace corvane::pipeline::running
