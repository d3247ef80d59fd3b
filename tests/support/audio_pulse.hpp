#pragma once
// Real audio on the test PulseAudio daemon (PULSE_SERVER): uniquely named null sinks, a tone or a
// file played into a sink, and raw recordings of a sink's monitor.

#include "audio_analysis.hpp"
#include "temp_home.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing::audio {

// Empty when the test daemon answers; otherwise why not (for GTEST_SKIP).
std::optional<std::string> pulse_unavailable();

using corvane::test::free_udp_port;

// A child program with stdin from /dev/null, stdout to a file (or /dev/null) and stderr to a
// log file (or /dev/null). Stopped (SIGTERM, then SIGKILL after 2 s) when destroyed.
class Child {
  public:
    Child(const std::string& program, const std::vector<std::string>& args,
          const std::filesystem::path& stdout_path = {},
          const std::filesystem::path& stderr_path = {});
    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    bool running();
    // Sends `sig` and waits for the end; returns the exit status (-1 when killed by a signal).
    int stop(int sig = 15);

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// A module-null-sink loaded for the life of the object, named "corvane_e2e_<pid>_<n>_<role>".
class NullSink {
  public:
    NullSink(const std::string& role, unsigned rate, unsigned channels);
    NullSink(const NullSink&) = delete;
    NullSink& operator=(const NullSink&) = delete;
    ~NullSink();

    const std::string& name() const { return name_; }
    std::string monitor() const { return name_ + ".monitor"; }
    // Takes the sink out of the sound server, as a device that goes away, and loads it again
    // under the same name, rate and channels.
    void unload();
    void load();
    unsigned rate() const { return rate_; }
    unsigned channels() const { return channels_; }

  private:
    std::string name_;
    std::string module_;
    unsigned rate_, channels_;
};

// A live sine of `amplitude` (peak, 0..1) on every channel of the sink, at the sink's rate.
Child play_tone(const NullSink& sink, double freq, double amplitude);

struct Tone {
    double freq;
    double amplitude;
};
// A WAV file made by sox with the tones summed, on every channel.
void make_tone_file(const std::filesystem::path& path, unsigned rate, unsigned channels,
                    double seconds, const std::vector<Tone>& tones);
Child play_file(const NullSink& sink, const std::filesystem::path& path);

// parec --raw of a source into a file until stopped.
class Recorder {
  public:
    Recorder(const std::string& source, unsigned rate, unsigned channels,
             const std::filesystem::path& path);
    // Stops the recorder and decodes what it wrote.
    Pcm finish();

  private:
    std::filesystem::path path_;
    unsigned rate_, channels_;
    Child child_;
};

// Records `source` for the given time.
Pcm record(const std::string& source, unsigned rate, unsigned channels,
           std::chrono::milliseconds duration, const std::filesystem::path& path);

// A fresh directory under the system's temporary directory, removed when destroyed unless
// CORVANE_E2E_KEEP is set.
class TempDir {
  public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

} // namespace corvane::testing::audio
