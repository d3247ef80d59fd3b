/*
 * Sets up logging for the whole process. A lazily created State holds the filter, a mutex and one
 * colour standard-error sink, formatted as a UTC time stamp and a five-character level.
 * parse_filter turns the filter text into a fallback level plus per-target levels, and
 * Filter::level_for picks the most specific matching target. init and get both take the mutex and
 * create loggers through get_locked, which reuses a logger already in spdlog's registry or makes a
 * new one on the shared sink. init stores the filter first, creates the known targets, re-levels
 * every registered logger and sets the main target as spdlog's default.
 */
#include "common/logging.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace corvane::logging {
namespace {

// init creates these targets up front, so each exists with its filtered level before any code asks
// for it.
constexpr std::string_view kKnownTargets[] = {
    "corvane_aoip",
    "corvane_aoip::pipeline",
    "corvane_aoip::pipeline::tx",
    "corvane_aoip::pipeline::rx",
    "corvane_aoip::pipeline::clock",
    "corvane_aoip::web",
};

// The level as the log line shows it, five characters wide.
class LevelFlag final : public spdlog::custom_flag_formatter {
  public:
    // Anything not listed, including critical and off, prints as ERROR. The padded names keep
    // every level five characters wide, so the target column lines up.
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        std::string_view text;
        switch (msg.level) {
        case spdlog::level::trace:
            text = "TRACE";
            break;
        case spdlog::level::debug:
            text = "DEBUG";
            break;
        case spdlog::level::info:
            text = " INFO";
            break;
        case spdlog::level::warn:
            text = " WARN";
            break;
        default:
            text = "ERROR";
            break;
        }
        dest.append(text.data(), text.data() + text.size());
    }
    // The flag holds no state, so a clone is just a fresh instance.
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelFlag>();
    }
};

// Matching ignores case, so "Debug" gives debug, and "warning" is accepted beside "warn". An
// unknown word gives nothing, which parse_filter then reads as a bare target name.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "off")
        return spdlog::level::off;
    if (lower == "error")
        return spdlog::level::err;
    if (lower == "warn" || lower == "warning")
        return spdlog::level::warn;
    if (lower == "info")
        return spdlog::level::info;
    if (lower == "debug")
        return spdlog::level::debug;
    if (lower == "trace")
        return spdlog::level::trace;
    return std::nullopt;
}

// Trims only single-byte white space as std::isspace sees it. The unsigned char cast keeps bytes
// of 0x80 and above out of undefined behaviour.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// The mutex guards the filter and the creation of loggers, so a logger is never made from a filter
// that init is halfway through replacing.
struct State {
    std::mutex mutex;
    Filter filter;
    std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> sink;
};

State& state() {
    // A function-local static is initialised once, even when several threads make the first call
    // together.
    static State* s = [] {
        auto* st = new State; // lives to the very end: threads may log while the process exits
        st->sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
        // "\n" is the line ending and the time stamps are in UTC. In the pattern, %f gives
        // microseconds, '*' is LevelFlag, and %^ and %$ limit the colour to the level.
        auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc,
                                                                     std::string("\n"));
        formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
        st->sink->set_formatter(std::move(formatter));
        return st;
    }();
    return *s;
}

// Caller holds the state's mutex.
std::shared_ptr<spdlog::logger> get_locked(State& st, std::string_view target) {
    // spdlog::get takes a std::string, hence the copy.
    std::string name(target);
    if (auto found = spdlog::get(name))
        return found;
    // A new logger takes its level from the current filter and writes to the single shared sink.
    auto logger = std::make_shared<spdlog::logger>(name, st.sink);
    logger->set_level(st.filter.level_for(target));
    // register_logger throws when the name is already taken.
    try {
        spdlog::register_logger(logger);
    } catch (const spdlog::spdlog_ex&) {
        // Registered meanwhile by code that goes to the registry directly: use that one.
        if (auto found = spdlog::get(name))
            return found;
    }
    // If the registry still has no logger of that name after the throw, the logger made here is
    // returned without being registered.
    return logger;
}

} // namespace

// The longest covering name wins. Because the test is ">=", a later item of equal length overrides
// an earlier one, so "a=info,a=debug" gives debug. Example: with corvane_aoip=warn and
// corvane_aoip::pipeline=debug, "corvane_aoip::pipeline::tx" is covered by both and gets debug.
// "corvane_aoip::pipelinex" is not covered by the second name because the text after the name does
// not start with "::", so it gets warn.
spdlog::level::level_enum Filter::level_for(std::string_view target) const {
    std::size_t best_length = 0;
    auto level = fallback;
    for (const auto& [name, item_level] : targets) {
        bool covers = target == name ||
                      (target.starts_with(name) && target.substr(name.size()).starts_with("::"));
        if (covers && name.size() >= best_length) {
            best_length = name.size();
            level = item_level;
        }
    }
    return level;
}

// Example: "warn, corvane_aoip::web=debug, foo" gives fallback warn and targets [web→debug,
// foo→trace]. A later bare level replaces an earlier one. "x=loud" and "=debug" are dropped.
Filter parse_filter(std::string_view text) {
    Filter filter;
    while (!text.empty()) {
        auto comma = text.find(',');
        std::string_view item = trim(text.substr(0, comma));
        // Without a comma the whole remainder is this item, and the loop then ends.
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        if (item.empty())
            continue;
        auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(item))
                filter.fallback = *level;
            else
                filter.targets.emplace_back(item, spdlog::level::trace); // a bare target: all
            continue;
        }
        auto target = trim(item.substr(0, eq));
        auto level = parse_level(trim(item.substr(eq + 1)));
        if (!target.empty() && level)
            filter.targets.emplace_back(target, *level);
    }
    return filter;
}

// The mutex is held throughout. The filter is stored before any logger is created, so get_locked
// in the loop below already uses the new levels.
void init(const Filter& filter, std::string_view style) {
    State& st = state();
    std::lock_guard lock(st.mutex);
    st.filter = filter;
    if (style == "always")
        st.sink->set_color_mode(spdlog::color_mode::always);
    else if (style == "never")
        st.sink->set_color_mode(spdlog::color_mode::never);
    else
        st.sink->set_color_mode(spdlog::color_mode::automatic);

    // Loggers created elsewhere before this point fall back to the registry's level.
    spdlog::set_level(filter.fallback);
    // Creates the known targets, or finds them when they already exist.
    for (auto target : kKnownTargets)
        get_locked(st, target);
    // Re-levels every registered logger, including ones found rather than created above and ones
    // made before this call.
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
        l->set_level(filter.level_for(l->name()));
    });
    // Makes spdlog's free functions, such as spdlog::info, write through the main target.
    spdlog::set_default_logger(get_locked(st, kMainTarget));
}

void init() {
    // When unset, the filter is "info" and the style is "auto". Any style other than "always" or
    // "never" means automatic.
    const char* filter = std::getenv("CORVANE_LOG");
    const char* style = std::getenv("CORVANE_LOG_STYLE");
    init(parse_filter(filter ? filter : "info"), style ? style : "auto");
}

// Takes the same mutex as init, so a logger created here sees either the old filter or the new
// one, never a mix.
std::shared_ptr<spdlog::logger> get(std::string_view target) {
    State& st = state();
    std::lock_guard lock(st.mutex);
    return get_locked(st, target);
}

} // namespace corvane::logging
