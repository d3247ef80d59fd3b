#pragma once
// What the transmit and receive pipelines share: parsing, the bus messages both handle alike, and
// looking elements up.

#include "pipeline/gst.hpp"
#include "stats/stats.hpp"

#include <spdlog/spdlog.h>

#include <expected>
#include <string>
#include <string_view>

namespace corvane::pipeline::running {

// The launch parser's result, or its error message. Any returned object counts only without error.
std::expected<gst::ElementPtr, std::string> parse(const std::string& description);

// A "level" element message: stores the first and second RMS values (or the first twice).
// False when the message is not a level message.
bool store_levels(GstMessage* message, stats::SharedStats& stats);

// End-of-stream and error: logs `eos_text`, or `error_prefix` and the error's message, and marks
// the record stopped. True when the message ended the run.
bool ends_run(GstMessage* message, spdlog::logger& log, std::string_view eos_text,
              std::string_view error_prefix, stats::SharedStats& stats);

// An unsigned 64-bit field, 0 when absent or of another type.
std::uint64_t u64_field(const GstStructure* s, const char* name);

// The first element, searching contained bins too, made by a factory whose name contains
// `factory_part`; empty when there is none.
gst::ElementPtr find_element(GstElement* pipeline, const char* factory_part);

} // namespace corvane::pipeline::running
