/*
 * Checks how a filter string sets levels per logger target, and how init applies a filter to
 * loggers that already exist or are created later.
 */
#include "common/logging.hpp"

#include <gtest/gtest.h>

using corvane::logging::parse_filter;
namespace lvl = spdlog::level;

// Items are separated by commas and may have spaces around names and '='. A bare level sets the
// default, level names match in any case, unknown or nameless items are skipped, and an empty
// filter falls back to info. A target covers names below it only at '::' boundaries, so pipe does
// not cover pipeline.
TEST(LogFilter, LevelsPerTarget) {
    struct Case {
        const char* filter;
        const char* target;
        lvl::level_enum want;
    } cases[] = {
        {"info", "corvane_aoip", lvl::info},
        {"warn", "corvane_aoip::pipeline::tx", lvl::warn},
        {"ERROR", "corvane_aoip::web", lvl::err},
        {"off", "corvane_aoip", lvl::off},
        {"", "corvane_aoip", lvl::info},
        {"nonsense=level,=debug", "corvane_aoip", lvl::info},
        // An item covers its target and the targets below it; the most specific one wins.
        {"info,corvane_aoip::pipeline=debug", "corvane_aoip::pipeline::clock", lvl::debug},
        {"info,corvane_aoip::pipeline=debug", "corvane_aoip::pipeline", lvl::debug},
        {"info,corvane_aoip::pipeline=debug", "corvane_aoip::web", lvl::info},
        {"info,corvane_aoip::pipe=debug", "corvane_aoip::pipeline", lvl::info},
        {"corvane_aoip=warn, corvane_aoip::pipeline::rx = trace ,error",
         "corvane_aoip::pipeline::rx", lvl::trace},
        {"corvane_aoip=warn,corvane_aoip::pipeline::rx=trace,error", "corvane_aoip::web",
         lvl::warn},
        {"corvane_aoip=warn,corvane_aoip::pipeline::rx=trace,error", "other", lvl::err},
        {"debug,corvane_aoip::web", "corvane_aoip::web", lvl::trace}, // a bare target: all
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_filter(c.filter).level_for(c.target), c.want)
            << c.filter << " / " << c.target;
}

// A second init re-levels loggers already handed out, and a filter without a bare level puts the
// default back to info.
TEST(LogFilter, LoggersCreatedOnDemandTakeTheConfiguredLevel) {
    corvane::logging::init(parse_filter("warn,corvane_aoip::later=debug"), "never");
    EXPECT_EQ(corvane::logging::get("corvane_aoip")->level(), lvl::warn);
    EXPECT_EQ(corvane::logging::get("corvane_aoip::later::x")->level(), lvl::debug);
    // Read straight from spdlog's registry rather than through get, so this logger must already be
    // registered at this point, with the filtered level.
    EXPECT_EQ(spdlog::get("corvane_aoip::pipeline::tx")->level(), lvl::warn);
    auto same = corvane::logging::get("corvane_aoip::web");
    // get hands out the registered spdlog instance itself, which is why the later init reaches it.
    EXPECT_EQ(same, spdlog::get("corvane_aoip::web"));

    corvane::logging::init(parse_filter("corvane_aoip::web=error"), "never");
    EXPECT_EQ(same->level(), lvl::err);
    EXPECT_EQ(corvane::logging::get("corvane_aoip")->level(), lvl::info);
}
