// The settings reader on arbitrary bytes: no crash, no sanitizer report, every refusal carries a
// position, and every record it accepts writes out (compact and indented) and reads back equal.

#include "config/config.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::config;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto cfg = from_json(text);
    if (!cfg) {
        if (cfg.error().find(" at line ") == std::string::npos)
            std::abort();
        return 0;
    }
    for (const auto& written : {to_json(*cfg), to_json_pretty(*cfg)}) {
        auto back = from_json(written);
        if (!back || *back != *cfg)
            std::abort();
    }
    return 0;
}
