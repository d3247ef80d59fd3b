/*
 * Reads and writes the settings record as JSON. Each record type has a Record table of field
 * names, whether each is required, optional limits or string rules, and a slot function that turns
 * a field's index into a typed pointer to its member; reader and writer both walk these tables.
 * from_json drives Boost.JSON's event parser with Handler. Handler keeps a Frame per open object,
 * marks the fields seen in a bitmask, skips the values of unknown keys, converts each scalar
 * according to its slot's type and writes its own error texts. from_json adds a line and column,
 * then runs check_protection on the rules that span fields. Writer emits compact or indented JSON
 * in table order, and can redact the credential and passphrase.
 */
#include "config/config.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <span>
#include <variant>
#include <vector>

namespace corvane::config {
namespace {

// Each array is indexed by enum value. name_of reads a name by value and assign_enum casts the
// position back to the enum, so the order must match the enums.
constexpr std::array<std::string_view, 3> kModeNames = {"tx", "rx", "both"};
constexpr std::array<std::string_view, 3> kProfileNames = {"mono", "stereo", "mpx"};
constexpr std::array<std::string_view, 5> kCodecNames = {"opus", "aac", "mp3", "flac", "pcm"};
constexpr std::array<std::string_view, 2> kLatencyModeNames = {"standard", "low"};

// A value past the table gives "?".
template <class E, std::size_t N>
std::string_view name_of(E value, const std::array<std::string_view, N>& names) {
    auto i = static_cast<std::size_t>(value);
    return i < N ? names[i] : std::string_view("?");
}

// ---- The record's fields, in declaration order ---------------------------------------------

// Where one field of a record lives; the alternative tells the field's type.
using Slot = std::variant<std::string*, std::optional<std::string>*, std::uint8_t*, std::uint16_t*,
                          std::uint32_t*, bool*, Mode*, Profile*, Codec*, NetworkConfig*,
                          MpxConfig*, StereoConfig*, MonoConfig*, std::optional<std::uint16_t>*,
                          FecConfig*, std::optional<FecConfig>*, std::optional<std::uint32_t>*,
                          std::optional<LatencyMode>*>;

// A field's position in its table is both its slot index and its bit in Frame::seen.
struct Field {
    std::string_view name;
    bool required; // otherwise absence keeps the record's default
    // Inclusive limits of an optional integer field; a value outside them names the field.
    std::uint32_t min = 0;
    std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
    // A further rule on a string value: the reason it is refused, or nothing.
    std::optional<std::string> (*rule)(std::string_view) = nullptr;
};

// Only specialisations exist, so a record type without a table fails to compile.
template <class R> struct Record;

// The tables read best one member a line.
// clang-format off

template <> struct Record<AoipConfig> {
    static constexpr std::string_view type_name = "AoipConfig";
    // Entry i must name the member that slot returns for case i. Required fields are checked when
    // the object closes.
    static constexpr Field fields[] = {
        {"mode", true},       {"profile", true},         {"web_port", true},
        {"audio_in", true},   {"audio_out", true},       {"network", true},
        {"mpx", true},        {"stereo", true},          {"mono", true},
        {"autostart", false}, {"admin_password", false}, {"locale", false},
        {"version", false},   {"latency_mode", false},
    };
    // The default case returns the last member, so any index at or past the last maps to it.
    static Slot slot(AoipConfig& r, std::size_t i) {
        switch (i) {
        case 0: return &r.mode;
        case 1: return &r.profile;
        case 2: return &r.web_port;
        case 3: return &r.audio_in;
        case 4: return &r.audio_out;
        case 5: return &r.network;
        case 6: return &r.mpx;
        case 7: return &r.stereo;
        case 8: return &r.mono;
        case 9: return &r.autostart;
        case 10: return &r.admin_password;
        case 11: return &r.locale;
        case 12: return &r.version;
        default: return &r.latency_mode;
        }
    }
};

template <> struct Record<NetworkConfig> {
    static constexpr std::string_view type_name = "NetworkConfig";
    // Only srt_latency_ms sets limits, which only the optional-u32 path in on_scalar checks. The
    // passphrase's rule runs on string values before any type conversion.
    static constexpr Field fields[] = {
        {"destination_ip", true},
        {"destination_port", true},
        {"listen_port", true},
        {"secondary_destination_ip", false},
        {"secondary_destination_port", false},
        {"secondary_listen_port", false},
        {"fec", false},
        {"srt_latency_ms", false, kSrtLatencyMinMs, kSrtLatencyMaxMs},
        {.name = "passphrase", .required = false, .rule = passphrase_problem},
    };
    static Slot slot(NetworkConfig& r, std::size_t i) {
        switch (i) {
        case 0: return &r.destination_ip;
        case 1: return &r.destination_port;
        case 2: return &r.listen_port;
        case 3: return &r.secondary_destination_ip;
        case 4: return &r.secondary_destination_port;
        case 5: return &r.secondary_listen_port;
        case 6: return &r.fec;
        case 7: return &r.srt_latency_ms;
        default: return &r.passphrase;
        }
    }
};

template <> struct Record<FecConfig> {
    static constexpr std::string_view type_name = "FecConfig";
    // Both are required once a fec object is given. fec itself may be absent or null.
    static constexpr Field fields[] = {{"columns", true}, {"rows", true}};
    static Slot slot(FecConfig& r, std::size_t i) {
        switch (i) {
        case 0: return &r.columns;
        default: return &r.rows;
        }
    }
};

template <> struct Record<MpxConfig> {
    static constexpr std::string_view type_name = "MpxConfig";
    // Every field is required, so an mpx object has to be complete.
    static constexpr Field fields[] = {{"sample_rate", true},
                                       {"format", true},
                                       {"processing_samples", true},
                                       {"jitter_buffer_ms", true},
                                       {"target_fill_pct", true}};
    static Slot slot(MpxConfig& r, std::size_t i) {
        switch (i) {
        case 0: return &r.sample_rate;
        case 1: return &r.format;
        case 2: return &r.processing_samples;
        case 3: return &r.jitter_buffer_ms;
        default: return &r.target_fill_pct;
        }
    }
};

// Mono and stereo share their fields; only the defaults differ.
template <class R> struct CodecRecord {
    // Only jitter_buffer_ms may be left out. Its slot type follows R's member type.
    static constexpr Field fields[] = {
        {"sample_rate", true}, {"codec", true}, {"bitrate_kbps", true}, {"jitter_buffer_ms", false}};
    static Slot slot(R& r, std::size_t i) {
        switch (i) {
        case 0: return &r.sample_rate;
        case 1: return &r.codec;
        case 2: return &r.bitrate_kbps;
        default: return &r.jitter_buffer_ms;
        }
    }
};
template <> struct Record<StereoConfig> : CodecRecord<StereoConfig> {
    static constexpr std::string_view type_name = "StereoConfig";
};
template <> struct Record<MonoConfig> : CodecRecord<MonoConfig> {
    static constexpr std::string_view type_name = "MonoConfig";
};

// clang-format on

static_assert(std::size(Record<AoipConfig>::fields) <= 32, "seen bits are one 32-bit mask");

// ---- Reader --------------------------------------------------------------------------------

// One JSON object being read into a record.
struct Frame {
    std::string_view type_name;
    std::span<const Field> fields;
    // A captureless lambda behind a void* lets one stack hold frames of every record type.
    Slot (*slot)(void* record, std::size_t i);
    void* record;
    // Bit i is set when field i's key is read. It catches duplicates as they happen and missing
    // required fields when the object ends.
    std::uint32_t seen = 0;
    int current = -1; // field of the last key; -1 when the key names no field
};

// The captureless lambda converts to the plain function pointer that Frame stores.
template <class R> Frame frame_for(R& r) {
    return Frame{Record<R>::type_name, Record<R>::fields,
                 [](void* p, std::size_t i) { return Record<R>::slot(*static_cast<R*>(p), i); },
                 &r};
}

// Example: kLatencyModeNames gives "one of `standard`, `low`".
template <std::size_t N> std::string one_of(const std::array<std::string_view, N>& names) {
    std::string out = "one of ";
    for (std::size_t i = 0; i < N; ++i) {
        if (i)
            out += ", ";
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

// What a field expects, for error texts.
std::string expected_text(const Slot& slot) {
    struct V {
        std::string operator()(std::string*) const { return "a string"; }
        std::string operator()(std::optional<std::string>*) const { return "a string or null"; }
        std::string operator()(std::uint8_t*) const { return "u8"; }
        std::string operator()(std::uint16_t*) const { return "u16"; }
        std::string operator()(std::uint32_t*) const { return "u32"; }
        std::string operator()(bool*) const { return "a boolean"; }
        std::string operator()(Mode*) const { return one_of(kModeNames); }
        std::string operator()(Profile*) const { return one_of(kProfileNames); }
        std::string operator()(Codec*) const { return one_of(kCodecNames); }
        std::string operator()(NetworkConfig*) const { return "struct NetworkConfig"; }
        std::string operator()(MpxConfig*) const { return "struct MpxConfig"; }
        std::string operator()(StereoConfig*) const { return "struct StereoConfig"; }
        std::string operator()(MonoConfig*) const { return "struct MonoConfig"; }
        std::string operator()(std::optional<std::uint16_t>*) const { return "u16"; }
        std::string operator()(FecConfig*) const { return "struct FecConfig"; }
        std::string operator()(std::optional<FecConfig>*) const { return "struct FecConfig"; }
        std::string operator()(std::optional<std::uint32_t>*) const { return "u32"; }
        std::string operator()(std::optional<LatencyMode>*) const {
            return one_of(kLatencyModeNames) + " or null";
        }
    };
    return std::visit(V{}, slot);
}

// One scalar JSON value as the parser reported it.
struct Scalar {
    enum class Kind { String, Integer, Number, Bool, Null } kind;
    std::string_view text = {}; // the string's content, or the number's source text
    std::int64_t i = 0;         // Integer: value, when `negative`
    std::uint64_t u = 0;        // Integer: value, when not `negative`
    bool negative = false;
    bool b = false;

    // Quotes the value as the input wrote it, since `text` is the source text for numbers.
    std::string describe() const {
        switch (kind) {
        case Kind::String:
            return "string \"" + std::string(text) + "\"";
        case Kind::Integer:
            return "integer `" + std::string(text) + "`";
        case Kind::Number:
            // Past the 64-bit range the parser hands whole numbers over as floating point.
            if (text.find_first_of(".eE") == std::string_view::npos)
                return "integer `" + std::string(text) + "`";
            return "floating point `" + std::string(text) + "`";
        case Kind::Bool:
            return b ? "boolean `true`" : "boolean `false`";
        case Kind::Null:
            return "null";
        }
        return {};
    }
};

// Handles the parser's events. Returning false with ec set stops the parse, and from_json then
// reports error_.
class Handler {
  public:
    // At the largest size_t, the handler adds no size limits of its own.
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);

    Handler() {
        // Absent optional members read as absent, not as the defaults' version.
        result_.locale.reset();
        result_.version.reset();
    }

    AoipConfig& result() { return result_; }
    const std::string& error() const { return error_; }

    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }

    // Skipping deepens the skip count. The first object becomes the root frame. Otherwise the
    // current key decides: an unknown key skips the whole value, a sub-record slot pushes its
    // frame, and any other slot type is refused.
    bool on_object_begin(boost::json::error_code& ec) {
        if (skip_depth_ > 0) {
            ++skip_depth_;
            return true;
        }
        if (stack_.empty()) {
            stack_.push_back(frame_for(result_));
            return true;
        }
        Frame& top = stack_.back();
        if (top.current < 0) {
            skip_depth_ = 1;
            return true;
        }
        Slot slot = top.slot(top.record, static_cast<std::size_t>(top.current));
        Frame next;
        bool is_record = std::visit(
            [&](auto* p) {
                using T = std::remove_pointer_t<decltype(p)>;
                if constexpr (std::is_same_v<T, NetworkConfig> || std::is_same_v<T, MpxConfig> ||
                              std::is_same_v<T, StereoConfig> || std::is_same_v<T, MonoConfig> ||
                              std::is_same_v<T, FecConfig>) {
                    next = frame_for(*p);
                    return true;
                } else if constexpr (std::is_same_v<T, std::optional<FecConfig>>) {
                    // emplace starts a fresh default FecConfig, dropping any earlier one, so both
                    // required fields must appear again.
                    next = frame_for(p->emplace());
                    return true;
                } else {
                    return false;
                }
            },
            slot);
        if (!is_record)
            return fail(ec, "invalid type: map, expected " + expected_text(slot));
        stack_.push_back(next);
        return true;
    }

    // Example: a fec object holding only "columns" fails with "missing field `rows`".
    bool on_object_end(std::size_t, boost::json::error_code& ec) {
        if (skip_depth_ > 0) {
            --skip_depth_;
            return true;
        }
        // The stack is not empty here: objects are balanced and the root frame was pushed first.
        const Frame& top = stack_.back();
        for (std::size_t i = 0; i < top.fields.size(); ++i) {
            if (top.fields[i].required && !(top.seen & (1u << i)))
                return fail(ec, "missing field `" + std::string(top.fields[i].name) + "`");
        }
        stack_.pop_back();
        return true;
    }

    // A top-level array is refused, an array under an unknown key is skipped, and no known field
    // accepts an array.
    bool on_array_begin(boost::json::error_code& ec) {
        if (skip_depth_ > 0) {
            ++skip_depth_;
            return true;
        }
        if (stack_.empty())
            return fail(ec, "invalid type: sequence, expected struct AoipConfig");
        Frame& top = stack_.back();
        if (top.current < 0) {
            skip_depth_ = 1;
            return true;
        }
        return fail(ec, "invalid type: sequence, expected " +
                            expected_text(top.slot(top.record, std::size_t(top.current))));
    }

    bool on_array_end(std::size_t, boost::json::error_code&) {
        --skip_depth_; // arrays are only ever read while skipping
        return true;
    }

    // The parser may hand a key over in several pieces; they gather in part_ until on_key.
    bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        if (skip_depth_ == 0)
            part_.append(s.data(), s.size());
        return true;
    }

    // Names must match exactly. A repeated known key is refused; a repeated unknown key is not
    // checked, and its value is skipped each time.
    bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
        if (skip_depth_ > 0)
            return true;
        part_.append(s.data(), s.size());
        Frame& top = stack_.back();
        // Clearing first means an unknown key never inherits the previous key's field.
        top.current = -1;
        for (std::size_t i = 0; i < top.fields.size(); ++i) {
            if (top.fields[i].name != part_)
                continue;
            if (top.seen & (1u << i))
                return fail(ec, "duplicate field `" + part_ + "`");
            top.seen |= 1u << i;
            top.current = static_cast<int>(i);
            break;
        }
        part_.clear();
        return true;
    }

    // Parts are gathered only for a value that will be used, so skipped strings never grow part_.
    bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        if (wants_value())
            part_.append(s.data(), s.size());
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
        if (!wants_value())
            return true;
        part_.append(s.data(), s.size());
        // The Scalar's text views part_, which is cleared right after, so the text is valid only
        // during on_scalar.
        bool ok = on_scalar({.kind = Scalar::Kind::String, .text = part_}, ec);
        part_.clear();
        return ok;
    }

    // The number's source text is kept for error messages.
    bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
        if (wants_value())
            part_.append(s.data(), s.size());
        return true;
    }
    // Negative values go to `i` and others to `u`. assign_integer reads only `u`, so every
    // negative integer is refused.
    bool on_int64(std::int64_t v, boost::json::string_view s, boost::json::error_code& ec) {
        Scalar sc{.kind = Scalar::Kind::Integer};
        if (v < 0) {
            sc.negative = true;
            sc.i = v;
        } else {
            sc.u = static_cast<std::uint64_t>(v);
        }
        return on_number(sc, s, ec);
    }
    bool on_uint64(std::uint64_t v, boost::json::string_view s, boost::json::error_code& ec) {
        return on_number({.kind = Scalar::Kind::Integer, .u = v}, s, ec);
    }
    // The value is dropped and only the text is kept. Example: 1.0 for a u16 field gives "invalid
    // type: floating point `1.0`, expected u16".
    bool on_double(double, boost::json::string_view s, boost::json::error_code& ec) {
        return on_number({.kind = Scalar::Kind::Number}, s, ec);
    }

    bool on_bool(bool b, boost::json::error_code& ec) {
        return on_scalar({.kind = Scalar::Kind::Bool, .b = b}, ec);
    }
    bool on_null(boost::json::error_code& ec) {
        return on_scalar({.kind = Scalar::Kind::Null}, ec);
    }

    // Comments are not enabled in the parse options; these are never called.
    bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

  private:
    // False while skipping or after an unknown key. True with an empty stack, so a bare scalar
    // document reaches on_scalar and is refused.
    bool wants_value() const {
        return skip_depth_ == 0 && (stack_.empty() || stack_.back().current >= 0);
    }

    // ec must be non-zero for the parser to stop. from_json shows error_ instead of ec's own
    // message.
    bool fail(boost::json::error_code& ec, std::string message) {
        error_ = std::move(message);
        ec = boost::json::error::syntax; // the text above is what the caller reports
        return false;
    }

    bool on_number(Scalar sc, boost::json::string_view s, boost::json::error_code& ec) {
        if (!wants_value())
            return true;
        part_.append(s.data(), s.size());
        sc.text = part_;
        bool ok = on_scalar(sc, ec);
        part_.clear();
        return ok;
    }

    // Only a non-negative integer within T's range is stored. Integers out of range (70000 or -1
    // for u16, or whole numbers past 64 bits) give "invalid value"; strings, booleans, fractions
    // and exponents give "invalid type".
    template <class T> bool assign_integer(T* out, const Scalar& v, boost::json::error_code& ec) {
        if (v.kind == Scalar::Kind::Integer && !v.negative &&
            v.u <= std::numeric_limits<T>::max()) {
            *out = static_cast<T>(v.u);
            return true;
        }
        // The slot types reaching here are the unsigned 8-, 16- and 32-bit integers.
        std::string expected = sizeof(T) == 1 ? "u8" : sizeof(T) == 2 ? "u16" : "u32";
        if (v.kind == Scalar::Kind::Integer ||
            (v.kind == Scalar::Kind::Number &&
             v.text.find_first_of(".eE") == std::string_view::npos))
            return fail(ec, "invalid value: " + v.describe() + ", expected " + expected);
        return fail(ec, "invalid type: " + v.describe() + ", expected " + expected);
    }

    // The name's position in `names` becomes the enum value.
    template <class E, std::size_t N>
    bool assign_enum(E* out, const std::array<std::string_view, N>& names, const Scalar& v,
                     boost::json::error_code& ec) {
        if (v.kind != Scalar::Kind::String)
            return fail(ec, "invalid type: " + v.describe() + ", expected " + one_of(names));
        auto it = std::find(names.begin(), names.end(), v.text);
        if (it == names.end())
            return fail(ec,
                        "unknown variant `" + std::string(v.text) + "`, expected " + one_of(names));
        *out = static_cast<E>(it - names.begin());
        return true;
    }

    // Runs the field's string rule first, so a passphrase problem comes before any type check,
    // then converts according to the slot's type.
    bool on_scalar(const Scalar& v, boost::json::error_code& ec) {
        if (!wants_value())
            return true;
        if (stack_.empty())
            return fail(ec, "invalid type: " + v.describe() + ", expected struct AoipConfig");
        Frame& top = stack_.back();
        Slot slot = top.slot(top.record, static_cast<std::size_t>(top.current));
        // The rule sees only strings; a null passphrase goes straight to the null case below.
        if (auto rule = top.fields[static_cast<std::size_t>(top.current)].rule;
            rule && v.kind == Scalar::Kind::String)
            if (auto problem = rule(v.text))
                return fail(ec, std::move(*problem));
        auto mismatch = [&] {
            return fail(ec, "invalid type: " + v.describe() + ", expected " + expected_text(slot));
        };
        return std::visit(
            [&](auto* p) -> bool {
                using T = std::remove_pointer_t<decltype(p)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    if (v.kind != Scalar::Kind::String)
                        return mismatch();
                    p->assign(v.text);
                    return true;
                } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
                    if (v.kind == Scalar::Kind::Null)
                        p->reset();
                    else if (v.kind == Scalar::Kind::String)
                        p->emplace(v.text);
                    else
                        return mismatch();
                    return true;
                } else if constexpr (std::is_same_v<T, std::optional<std::uint16_t>>) {
                    if (v.kind == Scalar::Kind::Null) {
                        p->reset();
                        return true;
                    }
                    std::uint16_t value = 0;
                    if (!assign_integer(&value, v, ec))
                        return false;
                    *p = value;
                    return true;
                } else if constexpr (std::is_same_v<T, std::optional<FecConfig>>) {
                    if (v.kind != Scalar::Kind::Null)
                        return mismatch();
                    p->reset();
                    return true;
                } else if constexpr (std::is_same_v<T, bool>) {
                    if (v.kind != Scalar::Kind::Bool)
                        return mismatch();
                    *p = v.b;
                    return true;
                } else if constexpr (std::is_integral_v<T>) {
                    return assign_integer(p, v, ec);
                } else if constexpr (std::is_same_v<T, Mode>) {
                    return assign_enum(p, kModeNames, v, ec);
                } else if constexpr (std::is_same_v<T, Profile>) {
                    return assign_enum(p, kProfileNames, v, ec);
                } else if constexpr (std::is_same_v<T, Codec>) {
                    return assign_enum(p, kCodecNames, v, ec);
                } else if constexpr (std::is_same_v<T, std::optional<LatencyMode>>) {
                    if (v.kind == Scalar::Kind::Null) {
                        p->reset();
                        return true;
                    }
                    LatencyMode m{};
                    if (!assign_enum(&m, kLatencyModeNames, v, ec))
                        return false;
                    *p = m;
                    return true;
                } else if constexpr (std::is_same_v<T, std::optional<std::uint32_t>>) {
                    if (v.kind == Scalar::Kind::Null) {
                        p->reset();
                        return true;
                    }
                    std::uint32_t n = 0;
                    if (!assign_integer(&n, v, ec))
                        return false;
                    const Field& f = top.fields[static_cast<std::size_t>(top.current)];
                    if (n < f.min || n > f.max)
                        return fail(ec, "invalid value: " + v.describe() + ", expected `" +
                                            std::string(f.name) + "` from " +
                                            std::to_string(f.min) + " to " +
                                            std::to_string(f.max));
                    *p = n;
                    return true;
                } else {
                    return mismatch(); // a sub-record given as a scalar
                }
            },
            slot);
    }

    AoipConfig result_;
    // One frame per open recognised object, with the root at the bottom.
    std::vector<Frame> stack_;
    int skip_depth_ = 0; // nesting inside the value of a key that names no field
    std::string part_;   // key, string or number text gathered from its parts
    // Set by fail; empty means the parser's own error code applies.
    std::string error_;
};

// " at line L column C" for the byte at `offset` (1-based; the column counts bytes).
std::string position(std::string_view text, std::size_t offset) {
    std::size_t read = std::min(offset + 1, text.size()); // the offending byte counts as read
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < read; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(read - line_start);
}

// ---- Writer --------------------------------------------------------------------------------

class Writer {
  public:
    // The reserved sizes only set the starting capacity.
    explicit Writer(bool pretty, bool redact = false) : redact(redact), pretty_(pretty) {
        out_.reserve(pretty ? 800 : 600);
    }
    const bool redact; // the console's view: no credential, no passphrase

    // Moves the text out, leaving the Writer empty.
    std::string take() { return std::move(out_); }

    // first_ keeps a comma off the object's first key.
    void begin_object() {
        out_ += '{';
        ++depth_;
        first_ = true;
    }
    // In indented output the closing brace goes on its own line at the outer depth, but an empty
    // object stays "{}".
    void end_object() {
        --depth_;
        if (pretty_ && !first_)
            newline();
        out_ += '}';
        first_ = false;
    }
    // A comma goes before every key but the first, then in indented output a newline and the
    // indent.
    void key(std::string_view k) {
        if (!first_)
            out_ += ',';
        first_ = false;
        if (pretty_)
            newline();
        string(k);
        out_ += pretty_ ? ": " : ":";
    }
    void string(std::string_view s) {
        static constexpr char hex[] = "0123456789abcdef";
        out_ += '"';
        for (char ch : s) {
            auto c = static_cast<unsigned char>(ch);
            switch (c) {
            case '"':
                out_ += "\\\"";
                break;
            case '\\':
                out_ += "\\\\";
                break;
            case '\b':
                out_ += "\\b";
                break;
            case '\f':
                out_ += "\\f";
                break;
            case '\n':
                out_ += "\\n";
                break;
            case '\r':
                out_ += "\\r";
                break;
            case '\t':
                out_ += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out_ += "\\u00";
                    out_ += hex[c >> 4];
                    out_ += hex[c & 0xF];
                } else {
                    out_ += ch; // UTF-8 goes out as it is
                }
            }
        }
        out_ += '"';
    }
    void raw(std::string_view s) { out_ += s; }

  private:
    // Two spaces per open object.
    void newline() {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
    }

    std::string out_;
    bool pretty_;
    int depth_ = 0;
    bool first_ = true;
};

// Tells optional members apart at compile time, so they can be left out when empty.
template <class T> constexpr bool is_optional = false;
template <class T> constexpr bool is_optional<std::optional<T>> = true;

// Called only for the contents of optional members: strings, u16 and u32 values, and the latency
// mode through to_string.
template <class T> void write_value(Writer& w, const T& v) {
    if constexpr (std::is_same_v<T, std::string>)
        w.string(v);
    else if constexpr (std::is_integral_v<T>)
        w.raw(std::to_string(v));
    else
        w.string(to_string(v));
}

// The members the console never sees, or nothing for the records that have none.
template <class R> const std::optional<std::string>* passphrase_of(const R& r) {
    // Returns the member's address, so write_record can spot the passphrase slot by comparing
    // pointers.
    if constexpr (std::is_same_v<R, NetworkConfig>)
        return &r.passphrase;
    else
        return nullptr;
}
template <class R> const std::string* credential_of(const R& r) {
    if constexpr (std::is_same_v<R, AoipConfig>)
        return &r.admin_password;
    else
        return nullptr;
}

// Walks the same table as the reader, so output keeps declaration order and uses the names the
// reader expects.
template <class R> void write_record(Writer& w, const R& record) {
    w.begin_object();
    // The slots are only read here.
    R& r = const_cast<R&>(record);
    for (std::size_t i = 0; i < std::size(Record<R>::fields); ++i) {
        std::string_view name = Record<R>::fields[i].name;
        std::visit(
            [&](auto* p) {
                using T = std::remove_pointer_t<decltype(p)>;
                // Empty optionals are left out, never written as null.
                if constexpr (is_optional<T>) {
                    if (!p->has_value())
                        return; // absent members are left out, never written as null
                    if constexpr (std::is_same_v<T, std::optional<std::string>>) {
                        // When redacting, an empty passphrase writes nothing and a set one writes
                        // only "passphrase_set": true.
                        if (w.redact && p == passphrase_of(r)) {
                            if (!(*p)->empty()) {
                                w.key("passphrase_set");
                                w.raw("true");
                            }
                            return;
                        }
                    }
                    w.key(name);
                    if constexpr (std::is_same_v<T, std::optional<FecConfig>>)
                        write_record(w, **p);
                    else
                        write_value(w, **p);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    w.key(name);
                    // When redacting, the credential key stays but its value is written as "".
                    w.string(w.redact && p == credential_of(r) ? std::string() : *p);
                } else {
                    w.key(name);
                    // bool is tested before the integral case so it prints true/false rather than
                    // 1/0.
                    if constexpr (std::is_same_v<T, bool>)
                        w.raw(*p ? "true" : "false");
                    else if constexpr (std::is_integral_v<T>)
                        w.raw(std::to_string(*p));
                    else if constexpr (std::is_enum_v<T>)
                        w.string(to_string(*p));
                    else
                        write_record(w, *p);
                }
            },
            Record<R>::slot(r, i));
    }
    w.end_object();
}

// redact defaults to false; only to_json_public sets it.
std::string write(const AoipConfig& cfg, bool pretty, bool redact = false) {
    Writer w(pretty, redact);
    write_record(w, cfg);
    return w.take();
}

// ---- Link protection -----------------------------------------------------------------------

// Repair streams take the media port + 2 and + 4, so two paths on one host must keep their
// three ports apart.
bool paths_collide(std::uint16_t a, std::uint16_t b, bool fec) {
    // Example: 5000 and 5004 collide with fec, since 5000's repair streams use 5002 and 5004.
    // Without fec only equal ports collide.
    int gap = a > b ? a - b : b - a;
    return gap == 0 || (fec && (gap == 2 || gap == 4));
}

// The highest port whose +4 repair stream still fits in 16 bits.
constexpr std::uint16_t kHighestFecPort = 65535 - 4;

// The message names the field, the port given and the highest port allowed.
std::string too_high_for_fec(std::string_view field, std::uint16_t port) {
    return "`" + std::string(field) + "` no deja sitio a los flujos FEC (+2 y +4): " +
           std::to_string(port) + " (como máximo " + std::to_string(kHighestFecPort) + ")";
}

// The protection settings against each other and the profile; empty when they hold.
std::optional<std::string> check_protection(const AoipConfig& c) {
    const NetworkConfig& n = c.network;
    const bool fec = n.fec.has_value();
    if (fec) {
        const FecConfig& m = *n.fec;
        if (c.profile != Profile::Mpx)
            return "`network.fec` solo se admite con el perfil mpx (RTP sobre UDP)";
        if (m.columns < 1 || m.columns > 20)
            return "`network.fec.columns` fuera de rango: " + std::to_string(m.columns) +
                   " (de 1 a 20)";
        if (m.rows != 0 && (m.rows < 4 || m.rows > 20))
            return "`network.fec.rows` fuera de rango: " + std::to_string(m.rows) +
                   " (0, o de 4 a 20)";
        if (m.columns * m.rows > 100)
            return "`network.fec` supera los 100 paquetes por matriz: " +
                   std::to_string(m.columns) + " × " + std::to_string(m.rows);
        if (n.destination_port > kHighestFecPort)
            return too_high_for_fec("network.destination_port", n.destination_port);
        if (n.listen_port > kHighestFecPort)
            return too_high_for_fec("network.listen_port", n.listen_port);
    }
    // A second address without its own port is refused.
    if (n.secondary_destination_ip && !n.secondary_destination_port)
        return std::string("falta `network.secondary_destination_port` para el segundo camino");
    if (n.secondary_destination_port) {
        auto port = *n.secondary_destination_port;
        if (port == 0)
            return std::string("`network.secondary_destination_port` fuera de rango: 0");
        if (fec && port > kHighestFecPort)
            return too_high_for_fec("network.secondary_destination_port", port);
        // A second port without a second address goes to the main destination's address, so it is
        // checked against the main port.
        if (n.secondary_destination_ip.value_or(n.destination_ip) == n.destination_ip &&
            paths_collide(port, n.destination_port, fec))
            return std::string(
                "`network.secondary_destination_port` repite el camino principal");
    }
    if (n.secondary_listen_port) {
        auto port = *n.secondary_listen_port;
        if (port == 0)
            return std::string("`network.secondary_listen_port` fuera de rango: 0");
        if (fec && port > kHighestFecPort)
            return too_high_for_fec("network.secondary_listen_port", port);
        // Listen ports are always local, so they are always compared.
        if (paths_collide(port, n.listen_port, fec))
            return std::string("`network.secondary_listen_port` repite el camino principal");
    }
    return std::nullopt;
}

} // namespace

// A value outside the table gives "?".
std::string_view to_string(Mode m) {
    return name_of(m, kModeNames);
}
std::string_view to_string(Profile p) {
    return name_of(p, kProfileNames);
}
std::string_view to_string(Codec c) {
    return name_of(c, kCodecNames);
}
std::string_view to_string(LatencyMode m) {
    return name_of(m, kLatencyModeNames);
}

std::expected<AoipConfig, std::string> from_json(std::string_view text) {
    // Default options: no comments and no trailing commas.
    boost::json::basic_parser<Handler> parser{boost::json::parse_options{}};
    boost::json::error_code ec;
    // With more=false the text is one complete document. `consumed` counts the bytes read, and on
    // an error it points at the byte that failed.
    std::size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) {
        const std::string& own = parser.handler().error();
        // The handler's message wins over the parser's generic one.
        return std::unexpected((own.empty() ? ec.message() : own) + position(text, consumed));
    }
    if (consumed < text.size()) // the parser stops after the document and its trailing blanks
        return std::unexpected(boost::json::error_code(boost::json::error::extra_data).message() +
                               position(text, consumed));
    // The record is complete once the parse succeeds, and is moved out below.
    AoipConfig& cfg = const_cast<Handler&>(parser.handler()).result();
    if (auto refused = check_protection(cfg))
        return std::unexpected(*refused + position(text, consumed - 1));
    return std::move(cfg);
}

std::string to_json(const AoipConfig& cfg) {
    return write(cfg, false);
}

std::string to_json_pretty(const AoipConfig& cfg) {
    return write(cfg, true);
}

// Compact output for the console, with the credential blanked and the passphrase reduced to a
// flag.
std::string to_json_public(const AoipConfig& cfg) {
    return write(cfg, false, true);
}

// Empty means no passphrase and is accepted. Otherwise the byte length must lie within the limits
// and no byte may be below 0x20 or DEL; bytes of 0x80 and above are allowed.
std::optional<std::string> passphrase_problem(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    if (text.size() < kPassphraseMin || text.size() > kPassphraseMax)
        return "invalid length " + std::to_string(text.size()) + " for `passphrase`, expected " +
               std::to_string(kPassphraseMin) + " to " + std::to_string(kPassphraseMax) + " bytes";
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return std::string("invalid control character in `passphrase`");
    return std::nullopt;
}

} // namespace corvane::config
