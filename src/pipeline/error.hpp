#pragma once

#include <string>

namespace corvane::pipeline {

// A failed start: the system's fixed message, and GStreamer's own error text as its cause when
// there is one.
struct PipelineError {
    std::string message;
    std::string cause;
};

} // namespace corvane::pipeline
