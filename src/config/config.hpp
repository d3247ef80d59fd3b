#pragma once
// The settings record, its defaults and its one JSON form (file and API alike).

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::config {

inline constexpr std::string_view kVersion = "0.1.3";

enum class Mode : std::uint8_t { Tx = 0, Rx = 1, Both = 2 };
enum class Profile : std::uint8_t { Mono = 0, Stereo = 1, Mpx = 2 };
enum class Codec : std::uint8_t { Opus = 0, Aac = 1, Mp3 = 2, Flac = 3, Pcm = 4 };
// How much buffering the pipelines keep: "standard" is the same as no choice at all; "low" trades
// wake-ups for delay (smaller device buffers, shorter codec frames, little SRT and jitter
// buffering).
enum class LatencyMode : std::uint8_t { Standard = 0, Low = 1 };

std::string_view to_string(Mode m);
std::string_view to_string(Profile p);
std::string_view to_string(Codec c);
std::string_view to_string(LatencyMode m);

// Limits of `NetworkConfig::srt_latency_ms`, inclusive.
inline constexpr std::uint32_t kSrtLatencyMinMs = 20;
inline constexpr std::uint32_t kSrtLatencyMaxMs = 8000;

// Forward error correction of RTP over UDP: a matrix of `columns` (L) packets per row and `rows`
// (D) rows. Row repair streams go to the media port + 4, column repair streams to + 2; rows 0
// sends row repair only.
struct FecConfig {
    std::uint32_t columns = 10;
    std::uint32_t rows = 10;
    bool operator==(const FecConfig&) const = default;
};

struct NetworkConfig {
    std::string destination_ip = "192.168.1.100";
    std::uint16_t destination_port = 5004;
    std::uint16_t listen_port = 5004;
    // A second path carrying the same packets; absent means one path. A secondary port without
    // an address sends to the primary destination's host.
    std::optional<std::string> secondary_destination_ip = std::nullopt;
    std::optional<std::uint16_t> secondary_destination_port = std::nullopt;
    std::optional<std::uint16_t> secondary_listen_port = std::nullopt;
    std::optional<FecConfig> fec = std::nullopt; // MPX only
    // SRT latency of both ends in milliseconds; absent: SRT's own default (or, in low latency
    // mode, a default suited to a LAN). SRT uses the larger of the two ends' values.
    std::optional<std::uint32_t> srt_latency_ms = std::nullopt;
    // Encrypts the SRT link (AES, 32-byte key) when present and not empty; both ends need the
    // same one. 10 to 79 bytes, no control characters. Absent from the defaults.
    std::optional<std::string> passphrase = std::nullopt;
    bool operator==(const NetworkConfig&) const = default;
};

struct MpxConfig {
    std::uint32_t sample_rate = 192000;
    std::string format = "S16LE";
    std::uint32_t processing_samples = 256;
    std::uint32_t jitter_buffer_ms = 50;
    std::uint8_t target_fill_pct = 50;
    bool operator==(const MpxConfig&) const = default;
};

struct StereoConfig {
    std::uint32_t sample_rate = 48000;
    Codec codec = Codec::Opus;
    std::uint32_t bitrate_kbps = 256;
    std::uint32_t jitter_buffer_ms = 200;
    bool operator==(const StereoConfig&) const = default;
};

struct MonoConfig {
    std::uint32_t sample_rate = 22050;
    Codec codec = Codec::Opus;
    std::uint32_t bitrate_kbps = 32;
    std::uint32_t jitter_buffer_ms = 200;
    bool operator==(const MonoConfig&) const = default;
};

struct AoipConfig {
    Mode mode = Mode::Rx;
    Profile profile = Profile::Mpx;
    std::uint16_t web_port = 7171;
    std::string audio_in = "default";
    std::string audio_out = "default";
    NetworkConfig network;
    MpxConfig mpx;
    StereoConfig stereo;
    MonoConfig mono;
    bool autostart = true;
    std::string admin_password;
    std::optional<std::string> locale;
    std::optional<std::string> version = std::string(kVersion);
    // Absent reads as standard.
    std::optional<LatencyMode> latency_mode;
    bool low_latency() const { return latency_mode == LatencyMode::Low; }
    bool operator==(const AoipConfig&) const = default;
};

// Reads the JSON form, then checks the link protection settings against each other and the
// profile. The error text ends with " at line L column C".
std::expected<AoipConfig, std::string> from_json(std::string_view text);

// Compact form: no white space between tokens (API replies).
std::string to_json(const AoipConfig& cfg);
// Indented form of the settings file: two spaces per level, ": ", no final line break.
std::string to_json_pretty(const AoipConfig& cfg);
// The compact form as GET /api/config serves it: the credential as the empty text and the
// passphrase left out, with "passphrase_set":true in "network" in its place when one is set.
std::string to_json_public(const AoipConfig& cfg);

// Whether the link is encrypted by these settings.
inline bool has_passphrase(const NetworkConfig& net) {
    return net.passphrase && !net.passphrase->empty();
}
// Empty when `text` is a usable passphrase (the empty text, meaning none, included); otherwise
// the reason, naming the field.
std::optional<std::string> passphrase_problem(std::string_view text);
inline constexpr std::size_t kPassphraseMin = 10;
inline constexpr std::size_t kPassphraseMax = 79;

// The settings record behind a mutex, shared by reference count.
struct SharedConfig {
    std::mutex mutex;
    AoipConfig value;

    explicit SharedConfig(AoipConfig v = {}) : value(std::move(v)) {}
    AoipConfig copy() {
        std::lock_guard lock(mutex);
        return value;
    }
};
using SharedConfigPtr = std::shared_ptr<SharedConfig>;

} // namespace corvane::config
