/*
 * Drives a PulseAudio test daemon through command-line tools: pactl loads and unloads null sinks,
 * gst-launch-1.0 or paplay play into them, sox writes tone files and parec records a source into a
 * raw file. Each tool that keeps running is a Child spawned with posix_spawnp; stopping it sends a
 * signal, polls for about two seconds and then falls back to SIGKILL. A Recorder owns the Child
 * that writes its file, and finish stops that child before reading, so the file is complete when
 * it is decoded. TempDir gives a directory for such files, and one-shot commands that must succeed
 * go through run_or_throw.
 */
#include "audio_pulse.hpp"

#include "common/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace corvane::testing::audio {

namespace {

using namespace std::chrono_literals;

// Returns standard output; throws when run_captured reports an error (message included) and when
// the tool exits nonzero, with its output and error text in the message.
std::string run_or_throw(const std::string& program, const std::vector<std::string>& args) {
    auto r = common::run_captured(program, args, 20s);
    if (!r)
        throw std::runtime_error(program + ": " + r.error());
    if (r->exit_status != 0)
        throw std::runtime_error(program + " failed: " + r->out + r->err);
    return r->out;
}

// std::to_string prints six decimals, so 440.0 becomes "440.000000" and 0.25 "0.250000", which
// every tool here reads as a plain number.
std::string num(double v) {
    std::string s = std::to_string(v);
    return s;
}

} // namespace

// The variable is checked first, so an unset server never waits the 10 s that pactl info may take.
std::optional<std::string> pulse_unavailable() {
    const char* server = std::getenv("PULSE_SERVER");
    if (server == nullptr || *server == '\0')
        return "PULSE_SERVER is not set: run through scripts/test, or source "
               "tests/fixtures/pulse.sh && corvane_pulse_start";
    auto r = common::run_captured("pactl", {"info"}, 10s);
    if (!r || r->exit_status != 0)
        return std::string("the PulseAudio daemon at ") + server + " does not answer";
    return std::nullopt;
}

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::filesystem::path& stdout_path, const std::filesystem::path& stderr_path) {
    // argv points into these strings, so storage must outlive the spawn call; argv[0] repeats the
    // program name.
    std::vector<std::string> storage{program};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output is truncated, but the error log is appended, so children sharing one log
    // file all keep their lines.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string out = stdout_path.empty() ? "/dev/null" : stdout_path.string();
    const std::string err = stderr_path.empty() ? "/dev/null" : stderr_path.string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int rc = posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + program);
}

// The source gets pid -1, so its destructor neither stops nor waits for the child now owned here.
Child::Child(Child&& other) noexcept : pid_(other.pid_), status_(other.status_) {
    other.pid_ = -1;
}

Child::~Child() {
    if (pid_ > 0)
        stop();
}

// Once status_ is set the pid is never waited for again; an end by signal is stored as -1, so
// running and stop agree on it.
bool Child::running() {
    if (pid_ <= 0 || status_)
        return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return false;
    }
    return true;
}

// After `sig`, polls 200 times at 10 ms (about 2 s); a child still alive then gets SIGKILL and a
// blocking waitpid, and its status is -1. A child that already ended returns its stored status
// without any signal.
int Child::stop(int sig) {
    if (pid_ <= 0)
        return -1;
    if (!running())
        return *status_;
    ::kill(pid_, sig);
    for (int i = 0; i < 200 && running(); ++i)
        std::this_thread::sleep_for(10ms);
    if (running()) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        status_ = -1;
    }
    return *status_;
}

NullSink::NullSink(const std::string& role, unsigned rate, unsigned channels)
    : rate_(rate), channels_(channels) {
    // The counter is shared by every sink in the process, so two sinks with one role still differ;
    // the pid separates test processes on the same daemon.
    static std::atomic<int> counter{0};
    name_ = "corvane_e2e_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
            role;
    load();
}

NullSink::~NullSink() { unload(); }

void NullSink::load() {
    // A sink already loaded is left alone, so load after load does not add a second module.
    if (!module_.empty())
        return;
    // Explicit rate and channels: a null sink otherwise takes the format of its first stream.
    std::string out = run_or_throw(
        "pactl", {"load-module", "module-null-sink", "sink_name=" + name_,
                  "rate=" + std::to_string(rate_), "channels=" + std::to_string(channels_),
                  "format=s16le"});
    // pactl prints the module index with a trailing newline; it is stripped so unload-module gets
    // the bare index.
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    module_ = out;
}

void NullSink::unload() {
    if (!module_.empty())
        (void)common::run_captured("pactl", {"unload-module", std::exchange(module_, {})}, 10s);
}

// The caps string forces S16LE at the sink's own rate and channel count; pulsesink takes
// buffer-time and latency-time in microseconds, here 2 s and 100 ms.
Child play_tone(const NullSink& sink, double freq, double amplitude) {
    // Not live, with two seconds of buffer in the sound server: a busy machine must not starve
    // the sink, or the recording of the sending side already has gaps.
    return Child("gst-launch-1.0",
                 {"-q", "audiotestsrc", "freq=" + num(freq), "volume=" + num(amplitude),
                  "is-live=false", "!",
                  "audio/x-raw,format=S16LE,rate=" + std::to_string(sink.rate()) +
                      ",channels=" + std::to_string(sink.channels()),
                  "!", "pulsesink", "device=" + sink.name(), "buffer-time=2000000",
                  "latency-time=100000"});
}

void make_tone_file(const std::filesystem::path& path, unsigned rate, unsigned channels,
                    double seconds, const std::vector<Tone>& tones) {
    // One generated channel per tone, then each output channel mixes them with their weights:
    // sox -r R -c N -n -b 16 out.wav synth S sine F1 sine F2 … remix 1vA1,2vA2,… (per channel)
    std::vector<std::string> args{"-r", std::to_string(rate), "-c", std::to_string(tones.size()),
                                  "-n", "-b", "16", path.string(), "synth", num(seconds)};
    std::string mix;
    // For tones {440, 0.5} and {1000, 0.25} the loop adds "sine 440.000000 sine 1000.000000" and
    // builds mix "1v0.500000,2v0.250000"; remix then gets that string once per output channel, so
    // two channels get it twice.
    for (std::size_t i = 0; i < tones.size(); ++i) {
        args.insert(args.end(), {"sine", num(tones[i].freq)});
        mix += (i ? "," : "") + std::to_string(i + 1) + "v" + num(tones[i].amplitude);
    }
    args.push_back("remix");
    for (unsigned c = 0; c < channels; ++c)
        args.push_back(mix);
    run_or_throw("sox", args);
}

Child play_file(const NullSink& sink, const std::filesystem::path& path) {
    // paplay is asked for 2000 ms of latency, the same two seconds of buffer that play_tone asks
    // for.
    return Child("paplay", {"--device=" + sink.name(), "--latency-msec=2000", path.string()});
}

// parec's raw output goes to `path` as the child's standard output; its errors go to /dev/null.
Recorder::Recorder(const std::string& source, unsigned rate, unsigned channels,
                   const std::filesystem::path& path)
    : path_(path), rate_(rate), channels_(channels),
      child_("parec", {"--raw", "--format=s16le", "--rate=" + std::to_string(rate),
                       "--channels=" + std::to_string(channels), "--latency-msec=100",
                       "--device=" + source},
             path) {}

Pcm Recorder::finish() {
    // Stopping first ends parec, so no more bytes reach the file while it is read.
    child_.stop();
    std::ifstream in(path_, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return decode_s16le(bytes, rate_, channels_);
}

Pcm record(const std::string& source, unsigned rate, unsigned channels,
           std::chrono::milliseconds duration, const std::filesystem::path& path) {
    // The sleep starts as soon as parec is spawned, so the time parec needs to connect is taken
    // out of `duration`.
    Recorder r(source, rate, channels, path);
    std::this_thread::sleep_for(duration);
    return r.finish();
}

TempDir::TempDir() {
    std::random_device rd;
    // create_directory returns false when the name is already taken, so another random name is
    // tried, up to 100 times.
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto p = std::filesystem::temp_directory_path() /
                 ("corvane-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 1000000));
        if (std::filesystem::create_directory(p)) {
            path_ = p;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
    if (std::getenv("CORVANE_E2E_KEEP") != nullptr) // for a look at the logs and recordings
        return;
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
}

} // namespace corvane::testing::audio
