#include "pipeline/running.hpp"

#include <vector>

namespace corvane::pipeline::running {
namespace {

constexpr const char* kStopMessage = "stop";

} // namespace

void halt(GstElement* pipeline) {
    gst::BusPtr bus(gst_element_get_bus(pipeline));
    if (bus)
        gst_bus_post(bus.get(), gst_message_new_application(GST_OBJECT(pipeline),
                                                            gst_structure_new_empty(kStopMessage)));
    gst_element_set_state(pipeline, GST_STATE_NULL);
}

void Slot::stop() {
    std::lock_guard lock(mutex_);
    if (!pipeline_)
        return;
    auto taken = std::move(pipeline_);
    halt(taken.get());
}

void Slot::put(gst::PipelinePtr pipeline) {
    std::lock_guard lock(mutex_);
    if (pipeline_)
        halt(pipeline_.get());
    pipeline_ = std::move(pipeline);
}

gst::ElementPtr Slot::peek() {
    std::lock_guard lock(mutex_);
    return pipeline_ ? gst::add_ref(pipeline_.get()) : gst::ElementPtr();
}

std::expected<gst::ElementPtr, std::string> parse(const std::string& description) {
    GError* raw_error = nullptr;
    GstElement* raw = gst_parse_launch(description.c_str(), &raw_error);
    gst::ElementPtr element(raw ? GST_ELEMENT(gst_object_ref_sink(raw)) : nullptr);
    gst::ErrorPtr error(raw_error);
    if (error)
        return std::unexpected(std::string(error->message));
    if (!element)
        return std::unexpected(std::string());
    return element;
}

void keep_bus_messages(GstElement* pipeline) {
    gst_pipeline_set_auto_flush_bus(GST_PIPELINE(pipeline), FALSE);
}

void pump(GstBus* bus, const std::function<bool(GstMessage*)>& handle) {
    for (;;) {
        gst::MessagePtr message(gst_bus_timed_pop(bus, GST_CLOCK_TIME_NONE));
        if (!message)
            break;
        if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_APPLICATION &&
            gst_message_has_name(message.get(), kStopMessage))
            break;
        if (!handle(message.get()))
            break;
    }
    // Nobody reads this bus any more. Messages left on it hold references to the pipeline, which
    // holds the bus, so they are dropped, and so is every later one.
    gst_bus_set_flushing(bus, TRUE);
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
    for (guint i = 0; array && i < array->n_values; ++i) {
        const GValue* v = &array->values[i];
        if (G_VALUE_HOLDS_DOUBLE(v))
            values.push_back(g_value_get_double(v));
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (values.empty())
        return true;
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
    guint64 value = 0;
    if (s && gst_structure_get_uint64(s, name, &value))
        return value;
    return 0;
}

} // namespace corvane::pipeline::running
