// Faults a link must come back from by itself, with real audio: two service processes carry a
// tone from one null sink to another, something breaks (a process killed, the network down, a
// sound device gone, an apply), and a recording of the receiving sink's monitor tells when the
// tone is back. Also: commands sent back to back through the HTTP API end as the last one asked,
// a stop cancels a pending retry, and SIGTERM stops everything and exits 0.
//
// The tests run their own PulseAudio daemon, so that the "park" sink can be the default without
// disturbing tests that run alongside. Network faults need network namespaces (root); elsewhere
// those tests skip. Each case prints a line "[  FAULT   ] fault|profile|back s|silence s|attempts"
// that bench/faults collects. CORVANE_FAULTS_LONG=1 adds a 60 s outage.

#include "audio_pulse.hpp"
#include "http_client.hpp"
#include "web_service.hpp"

#include "common/process.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace corvane;
using namespace corvane::testing::audio;
namespace json = boost::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kToneHz = 1000.0;
constexpr double kToneAmplitude = 0.5;
// A 10 ms block of the recording counts as sound at this RMS level or above (the tone is at
// -9 dBFS; lost packets and a stream that is gone give digital silence or far less).
constexpr double kSoundDb = -30.0;
constexpr double kBlockS = 0.01;
// Audio must be back this long after the fault has gone.
constexpr double kBackWithinS = 3.0;

std::string run_ok(const std::string& program, const std::vector<std::string>& args) {
    auto r = common::run_captured(program, args, 20s);
    if (!r || r->exit_status != 0)
        throw std::runtime_error(program + " failed: " + (r ? r->out + r->err : r.error()));
    return r->out;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The number in a name "<prefix><pid>-…", when that process no longer exists: what a test
// process that died left behind.
bool left_by_dead_process(const std::string& name, const std::string& prefix) {
    if (!name.starts_with(prefix))
        return false;
    const auto digits = name.substr(prefix.size());
    const auto pid = std::atol(digits.c_str());
    return pid > 0 && !alive(static_cast<pid_t>(pid));
}

// --- the sound server -------------------------------------------------------------------------

// A PulseAudio daemon of this test process, reached through PULSE_SERVER by everything the test
// starts. Daemons left by test processes that died are ended first.
class SoundServer {
  public:
    static std::optional<std::string> start() {
        if (server_)
            return std::nullopt;
        if (!common::run_captured("pulseaudio", {"--version"}, 10s))
            return "pulseaudio is not installed";
        const auto tmp = fs::temp_directory_path();
        std::error_code ec;
        for (const auto& d : fs::directory_iterator(tmp, ec)) {
            const auto name = d.path().filename().string();
            if (left_by_dead_process(name, "corvane-faults-pulse-"))
                end_daemon(d.path());
        }
        dir_ = tmp / ("corvane-faults-pulse-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        fs::permissions(dir_, fs::perms::owner_all);
        auto r = common::run_captured(
            "env", {"XDG_RUNTIME_DIR=" + dir_.string(), "pulseaudio", "--daemonize=yes",
                    "--exit-idle-time=-1", "--system=false", "-n",
                    "--log-target=file:" + (dir_ / "pulse.log").string(),
                    "--load=module-native-protocol-unix"},
            20s);
        if (!r || r->exit_status != 0)
            return "pulseaudio did not start: " + (r ? r->err : r.error());
        server_ = "unix:" + (dir_ / "pulse" / "native").string();
        ::setenv("PULSE_SERVER", server_->c_str(), 1);
        for (int i = 0; i < 100 && pulse_unavailable(); ++i)
            std::this_thread::sleep_for(50ms);
        return pulse_unavailable();
    }

    static void stop() {
        if (server_)
            end_daemon(dir_);
        server_.reset();
    }

  private:
    static void end_daemon(const fs::path& dir) {
        std::ifstream in(dir / "pulse" / "pid");
        pid_t pid = 0;
        if (in >> pid && pid > 0)
            ::kill(pid, SIGTERM);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    static inline std::optional<std::string> server_;
    static inline fs::path dir_;
};

json::array pactl_list(const char* what) {
    return json::parse(run_ok("pactl", {"-f", "json", "list", what})).as_array();
}

// Index → name of the sound server's sinks or sources.
std::map<std::int64_t, std::string> names_of(const char* what) {
    std::map<std::int64_t, std::string> out;
    for (const auto& v : pactl_list(what))
        out[v.at("index").to_number<std::int64_t>()] = json::value_to<std::string>(v.at("name"));
    return out;
}

// The devices that the streams of process `pid` play into (sink inputs) or capture from
// (source outputs), by name.
std::vector<std::string> devices_of(pid_t pid, bool playing) {
    const auto devices = names_of(playing ? "sinks" : "sources");
    std::vector<std::string> out;
    for (const auto& v : pactl_list(playing ? "sink-inputs" : "source-outputs")) {
        const auto* owner = v.at("properties").as_object().if_contains("application.process.id");
        if (!owner || json::value_to<std::string>(*owner) != std::to_string(pid))
            continue;
        const auto index = v.at(playing ? "sink" : "source").to_number<std::int64_t>();
        out.push_back(devices.contains(index) ? devices.at(index) : "#" + std::to_string(index));
    }
    return out;
}

// --- network namespaces -----------------------------------------------------------------------

// Two network namespaces joined by a veth pair: the sender's end a (10.231.0.1) and the
// receiver's end b (10.231.0.2). Deleted when the object goes, and at the next run when a test
// process died before.
class NetPair {
  public:
    static constexpr const char* kA = "10.231.0.1";
    static constexpr const char* kB = "10.231.0.2";

    // Empty when namespaces can be made here; otherwise why not.
    static std::optional<std::string> unavailable() {
        if (::geteuid() != 0)
            return "network namespaces need root: the outage and loss tests skip here";
        const std::string probe = "cvfault-" + std::to_string(::getpid()) + "-probe";
        auto r = common::run_captured("ip", {"netns", "add", probe}, 10s);
        if (!r || r->exit_status != 0)
            return "the system refuses network namespaces (" + (r ? r->err : r.error()) +
                   "): the outage and loss tests skip here";
        (void)common::run_captured("ip", {"netns", "del", probe}, 10s);
        return std::nullopt;
    }

    NetPair() {
        if (auto list = common::run_captured("ip", {"netns", "list"}, 10s)) {
            std::istringstream lines(list->out);
            for (std::string name; lines >> name; std::getline(lines, name))
                if (left_by_dead_process(name, "cvfault-"))
                    (void)common::run_captured("ip", {"netns", "del", name}, 10s);
        }
        static int counter = 0;
        const auto id = std::to_string(::getpid()) + "-" + std::to_string(counter++);
        a = "cvfault-" + id + "-a";
        b = "cvfault-" + id + "-b";
        // Interface names have at most 15 characters.
        const auto dev = "cvf" + std::to_string(::getpid() % 100000) + "_" +
                         std::to_string(counter % 100);
        dev_a = dev + "a";
        dev_b = dev + "b";
        try {
            ip({"netns", "add", a});
            ip({"netns", "add", b});
            ip({"link", "add", dev_a, "type", "veth", "peer", "name", dev_b});
            ip({"link", "set", dev_a, "netns", a});
            ip({"link", "set", dev_b, "netns", b});
            ip({"-n", a, "addr", "add", std::string(kA) + "/24", "dev", dev_a});
            ip({"-n", b, "addr", "add", std::string(kB) + "/24", "dev", dev_b});
            for (const auto& [ns, d] : {std::pair{a, dev_a}, std::pair{b, dev_b}}) {
                ip({"-n", ns, "link", "set", "lo", "up"});
                ip({"-n", ns, "link", "set", d, "up"});
            }
        } catch (...) {
            remove();
            throw;
        }
    }
    ~NetPair() { remove(); }
    NetPair(const NetPair&) = delete;
    NetPair& operator=(const NetPair&) = delete;

    void link(bool up) { ip({"-n", a, "link", "set", dev_a, up ? "up" : "down"}); }

    // Drops `percent` % of the UDP packets leaving the sender's namespace, at random, and counts
    // every UDP packet and every dropped one.
    void drop_udp(int percent) {
        nft({"add", "table", "inet", "cvfault"});
        nft({"add", "chain", "inet", "cvfault", "out",
             "{ type filter hook output priority 0 ; }"});
        nft({"add", "rule", "inet", "cvfault", "out", "meta", "l4proto", "udp", "counter"});
        nft({"add", "rule", "inet", "cvfault", "out", "meta", "l4proto", "udp", "numgen",
             "random", "mod", "100", "<", std::to_string(percent), "counter", "drop"});
    }
    // The share of UDP packets dropped so far.
    double dropped_share() {
        const auto text = run_ok("ip", {"netns", "exec", a, "nft", "list", "table", "inet",
                                        "cvfault"});
        std::vector<double> counts;
        const std::regex counter(R"(counter packets (\d+))");
        for (std::sregex_iterator it(text.begin(), text.end(), counter), end; it != end; ++it)
            counts.push_back(std::stod((*it)[1]));
        return counts.size() == 2 && counts[0] > 0 ? counts[1] / counts[0] : -1.0;
    }

    std::string a, b, dev_a, dev_b;

  private:
    static void ip(const std::vector<std::string>& args) { run_ok("ip", args); }
    void nft(std::vector<std::string> args) {
        args.insert(args.begin(), {"netns", "exec", a, "nft"});
        run_ok("ip", args);
    }
    void remove() {
        for (const auto& ns : {a, b})
            if (!ns.empty())
                (void)common::run_captured("ip", {"netns", "del", ns}, 10s);
    }
};

// --- the service ------------------------------------------------------------------------------

// One service process with settings of its own, started (again) on demand, optionally inside a
// network namespace. Its standard error is kept across restarts.
class Node {
  public:
    Node(const json::object& overrides, std::string netns = {})
        : port_(test::free_tcp_port()), netns_(std::move(netns)) {
        settings_ = test::loopback_settings_object(port_, overrides);
        home_.write_settings(json::serialize(settings_));
    }
    ~Node() { kill(SIGKILL); }

    void start() {
        if (process_)
            kill(SIGKILL);
        const test::EnvChanges env{{"HOME", home_.path().string()}};
        if (netns_.empty())
            process_.emplace(std::vector<std::string>{}, env);
        else
            process_.emplace(std::vector<std::string>{"netns", "exec", netns_, CORVANE_BIN}, env,
                             ip_program());
        const bool up = netns_.empty() ? test::wait_until_answers(port_, *process_)
                                       : process_->wait_for_err("Web UI disponible", 15s);
        if (!up)
            throw std::runtime_error("the service did not come up:\n" + process_->err());
    }

    void kill(int sig) {
        if (!process_)
            return;
        process_->kill(sig);
        if (sig == SIGKILL) {
            earlier_err_ += process_->err();
            process_.reset();
        }
    }

    pid_t pid() const { return process_ ? process_->pid() : -1; }
    test::Process& process() { return *process_; }
    std::uint16_t port() const { return port_; }
    const json::object& settings() const { return settings_; }
    std::string err() const { return earlier_err_ + (process_ ? process_->err() : ""); }
    int retries() const { return count(err(), "Reintentando"); }

    static int count(const std::string& text, const std::string& what) {
        int n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

  private:
    static std::string ip_program() {
        for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
            if (fs::exists(p))
                return p;
        return "ip";
    }

    test::TempHome home_;
    std::uint16_t port_;
    std::string netns_;
    json::object settings_;
    std::optional<test::Process> process_;
    std::string earlier_err_;
};

json::object stats_of(const Node& n) {
    return json::parse(test::http_get(n.port(), "/api/stats").body).as_object();
}

// --- the recording ----------------------------------------------------------------------------

// The far end's sink monitor recorded on one time line, from the object's creation: 10 ms blocks,
// each sound or silence. A recording can be broken off (the sink goes away) and resumed; the
// time without a recorder counts as silence.
class FarEnd {
  public:
    FarEnd(const NullSink& sink, const TempDir& dir) : sink_(sink), dir_(dir), t0_(Clock::now()) {
        resume();
    }

    double now() const { return std::chrono::duration<double>(Clock::now() - t0_).count(); }

    // The recorder takes a while to connect, so its first sample is later than its start; its
    // last sample is the moment it is stopped, which places the recording on the time line.
    void pause() {
        if (!recorder_)
            return;
        const double end = now();
        append(recorder_->finish(), end);
        recorder_.reset();
    }
    void resume() {
        if (recorder_)
            return;
        recorder_.emplace(sink_.monitor(), sink_.rate(), sink_.channels(),
                          dir_.path() / ("far" + std::to_string(segments_++) + ".raw"));
    }
    void finish() { pause(); }

    // The first time at or after `t` from which the tone plays on (at least 90 % of the next
    // half second is sound); negative when it never does.
    double back_after(double t) const {
        const std::size_t span = 50;
        for (std::size_t i = block(t); i + span <= sound_.size(); ++i) {
            if (!sound_[i])
                continue;
            const auto n = std::count(sound_.begin() + i, sound_.begin() + i + span, true);
            if (n >= static_cast<long>(span * 9 / 10))
                return i * kBlockS;
        }
        return -1.0;
    }
    // Seconds of silence between two times.
    double silence(double from, double to) const {
        const auto end = std::min(block(to), sound_.size());
        const auto begin = std::min(block(from), end);
        return std::count(sound_.begin() + begin, sound_.begin() + end, false) * kBlockS;
    }
    double length() const { return sound_.size() * kBlockS; }

  private:
    static std::size_t block(double t) { return static_cast<std::size_t>(std::max(0.0, t) / kBlockS); }

    void append(const Pcm& pcm, double end) {
        sound_.resize(block(std::max(0.0, end - pcm.seconds())), false);
        const auto n = static_cast<std::size_t>(kBlockS * pcm.rate);
        const auto& x = pcm.channels.at(0);
        for (std::size_t i = 0; i + n <= x.size(); i += n)
            sound_.push_back(rms_db(std::span(x).subspan(i, n)) >= kSoundDb);
    }

    const NullSink& sink_;
    const TempDir& dir_;
    Clock::time_point t0_;
    int segments_ = 0;
    std::optional<Recorder> recorder_;
    std::vector<bool> sound_;
};

// --- the link ---------------------------------------------------------------------------------

struct Profile {
    const char* name;
    unsigned channels;
    json::object settings; // what a profile adds to the link's settings
};

const Profile kStereoSrt{"stereo-opus-srt", 2,
                         {{"profile", "stereo"},
                          {"stereo", {{"codec", "opus"}, {"sample_rate", 48000}}}}};
// MPX at 48 kHz, so that 48 kHz null sinks take it as it is.
const Profile kMpxUdp{"mpx-udp", 1, {{"profile", "mpx"}, {"mpx", {{"sample_rate", 48000}}}}};

void PrintTo(const Profile& p, std::ostream* os) { *os << p.name; }

// One line per measured case for bench/faults.
// `back`: seconds from the fault's end until the tone plays on, or empty where that means nothing.
void report(const std::string& fault, const Profile& p, std::optional<double> back,
            double silence, int attempts) {
    std::ostringstream line;
    line.precision(2);
    line << std::fixed << "[  FAULT   ] " << fault << "|" << p.name << "|";
    if (back)
        line << *back;
    else
        line << "-";
    line << "|" << silence << "|" << attempts << "\n";
    std::cout << line.str() << std::flush;
}

class SoundTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { why_not_ = SoundServer::start(); }
    static void TearDownTestSuite() { SoundServer::stop(); }

    void SetUp() override {
        if (why_not_)
            GTEST_SKIP() << *why_not_;
        // Whatever the sound server moves a stream to lands here, never in a sink of the link.
        park_.emplace("park", 48000, 2);
        run_ok("pactl", {"set-default-sink", park_->name()});
        run_ok("pactl", {"set-default-source", park_->monitor()});
    }

    static inline std::optional<std::string> why_not_;
    TempDir dir_;
    std::optional<NullSink> park_;
};

// A tone played into `src`, sent by one service and played by another into `dst`.
class LinkTest : public SoundTest {
  protected:
    void open(const Profile& p) {
        profile_ = &p;
        src_.emplace("src", 48000, p.channels);
        dst_.emplace("dst", 48000, p.channels);
        player_.emplace(play_tone(*src_, kToneHz, kToneAmplitude));
    }

    // The two services: the sender to `to`, the receiver listening; each in its namespace when
    // given.
    void make_link(const std::string& to = "127.0.0.1", const std::string& tx_ns = {},
                   const std::string& rx_ns = {}) {
        const auto port = free_udp_port();
        json::object base = profile_->settings;
        base["autostart"] = true;
        base["audio_in"] = src_->monitor();
        base["audio_out"] = dst_->name();
        base["network"] = {{"destination_ip", to}, {"destination_port", port}, {"listen_port", port}};
        base["mode"] = "rx";
        rx_.emplace(base, rx_ns);
        base["mode"] = "tx";
        tx_.emplace(base, tx_ns);
        rx_->start();
        tx_->start();
        // The receiver's stream appears in the sound server with the first audio that arrives.
        const auto until = Clock::now() + 10s;
        while (devices_of(rx_->pid(), true).empty() && Clock::now() < until)
            std::this_thread::sleep_for(100ms);
    }

    std::string logs() const {
        return "\nsender:\n" + tx_->err() + "\nreceiver:\n" + rx_->err();
    }

    // Records the far end while the link runs for a while, `fault` happens, `hold` passes and
    // `recover` undoes it; then checks that the tone was there before and plays on within 3 s of
    // the start of the recovery (a process started again counts from its start), and reports the
    // figures.
    void measure(const std::string& name, std::chrono::milliseconds hold,
                 const std::function<void()>& fault, const std::function<void()>& recover,
                 FarEnd* far_end = nullptr) {
        std::optional<FarEnd> own;
        FarEnd& far = far_end ? *far_end : own.emplace(*dst_, dir_);
        const int attempts_before = tx_->retries() + rx_->retries();
        std::this_thread::sleep_for(4s); // a link that has just started may take a moment
        const double t_fault = far.now();
        fault();
        std::this_thread::sleep_for(hold);
        const double t_back = far.now();
        recover();
        std::this_thread::sleep_until(Clock::now() +
                                      std::chrono::duration<double>(t_back + kBackWithinS + 2.0 -
                                                                    far.now()));
        far.finish();

        EXPECT_LE(far.silence(t_fault - 2.0, t_fault), 1.0)
            << "the link did not carry the tone before the fault" << logs();
        const double back = far.back_after(t_back);
        const double after = back < 0 ? -1.0 : std::max(0.0, back - t_back);
        const int attempts = tx_->retries() + rx_->retries() - attempts_before;
        report(name, *profile_, after, far.silence(t_fault, back < 0 ? far.length() : back),
               attempts);
        EXPECT_GE(after, 0.0) << "the tone never came back" << logs();
        EXPECT_LE(after, kBackWithinS) << logs();
    }

    const Profile* profile_ = nullptr;
    std::optional<NullSink> src_, dst_;
    std::optional<Child> player_;
    std::optional<Node> tx_, rx_;
};

class Faults : public LinkTest, public ::testing::WithParamInterface<Profile> {
  protected:
    void SetUp() override {
        SoundTest::SetUp();
        if (!IsSkipped())
            open(GetParam());
    }
};

TEST_P(Faults, SenderKilledAndBackAfter3s) {
    make_link();
    measure("sender killed 3 s", 3s, [&] { tx_->kill(SIGKILL); }, [&] { tx_->start(); });
}

TEST_P(Faults, ReceiverKilledAndBackAfter3s) {
    make_link();
    measure("receiver killed 3 s", 3s, [&] { rx_->kill(SIGKILL); }, [&] { rx_->start(); });
}

TEST_P(Faults, ApplyWithUnchangedSettingsOnTheSender) {
    make_link();
    measure("apply on the sender", 0ms, [&] {
        const auto r = test::http_post_json(tx_->port(), "/api/apply",
                                            json::serialize(tx_->settings()));
        EXPECT_EQ(r.body, R"({"ok":true})");
    }, [] {});
}

// The service's streams are on the configured device, or there are none, from 0.5 s after the
// device went until `until`.
void expect_never_elsewhere(pid_t pid, bool playing, const std::string& device,
                            Clock::time_point removed, Clock::time_point until) {
    std::this_thread::sleep_until(removed + 500ms);
    int looks = 0;
    while (Clock::now() < until) {
        for (const auto& d : devices_of(pid, playing))
            ADD_FAILURE() << (playing ? "plays into " : "captures from ") << d << " instead of "
                          << device << " after "
                          << std::chrono::duration<double>(Clock::now() - removed).count()
                          << " s";
        ++looks;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GT(looks, 5);
}

TEST_P(Faults, ReceivingSinkRemovedFor3s) {
    make_link();
    FarEnd far(*dst_, dir_);
    std::thread watcher;
    measure("receiving sink removed 3 s", 3s, [&] {
        far.pause(); // the recorder goes with the sink
        const auto removed = Clock::now();
        dst_->unload();
        watcher = std::thread([&, removed, pid = rx_->pid()] {
            expect_never_elsewhere(pid, true, dst_->name(), removed, removed + 2800ms);
        });
    }, [&] {
        dst_->load();
        far.resume();
    }, &far);
    watcher.join();
    EXPECT_EQ(devices_of(rx_->pid(), true), std::vector<std::string>{dst_->name()});
}

TEST_P(Faults, CapturedSinkRemovedFor3s) {
    make_link();
    std::thread watcher;
    measure("captured sink removed 3 s", 3s, [&] {
        const auto removed = Clock::now();
        src_->unload();
        watcher = std::thread([&, removed, pid = tx_->pid()] {
            expect_never_elsewhere(pid, false, src_->monitor(), removed, removed + 2800ms);
        });
    }, [&] {
        src_->load();
        // The sound server moved the test's own player away with the sink.
        player_.reset();
        player_.emplace(play_tone(*src_, kToneHz, kToneAmplitude));
    });
    watcher.join();
    EXPECT_EQ(devices_of(tx_->pid(), false), std::vector<std::string>{src_->monitor()});
}

std::string profile_name(const Profile& p) { return p.channels == 2 ? "StereoOpusSrt" : "MpxUdp"; }

INSTANTIATE_TEST_SUITE_P(Link, Faults, ::testing::Values(kStereoSrt, kMpxUdp),
                         [](const auto& info) { return profile_name(info.param); });

// --- the network ------------------------------------------------------------------------------

// The two ends in two network namespaces joined by a veth pair.
class NetworkTest : public LinkTest {
  protected:
    void SetUp() override {
        if (auto why = NetPair::unavailable())
            GTEST_SKIP() << *why;
        SoundTest::SetUp();
        if (IsSkipped())
            return;
        net_.emplace();
    }
    void TearDown() override {
        // The services go before their namespaces.
        tx_.reset();
        rx_.reset();
        net_.reset();
    }

    void make_link() { LinkTest::make_link(NetPair::kB, net_->a, net_->b); }

    std::optional<NetPair> net_;
};

struct Outage {
    Profile profile;
    int seconds;
};
void PrintTo(const Outage& o, std::ostream* os) { *os << o.profile.name << " " << o.seconds << " s"; }

std::vector<Outage> outages() {
    std::vector<Outage> out;
    std::vector<int> lengths{2, 10};
    if (const char* l = std::getenv("CORVANE_FAULTS_LONG"); l && *l && std::string(l) != "0")
        lengths.push_back(60);
    for (const auto& p : {kStereoSrt, kMpxUdp})
        for (int s : lengths)
            out.push_back({p, s});
    return out;
}

class Outages : public NetworkTest, public ::testing::WithParamInterface<Outage> {
  protected:
    void SetUp() override {
        NetworkTest::SetUp();
        if (!IsSkipped())
            open(GetParam().profile);
    }
};

TEST_P(Outages, LinkDownAndUp) {
    make_link();
    const int s = GetParam().seconds;
    measure("network down " + std::to_string(s) + " s", std::chrono::seconds(s),
            [&] { net_->link(false); }, [&] { net_->link(true); });
}

INSTANTIATE_TEST_SUITE_P(Link, Outages, ::testing::ValuesIn(outages()), [](const auto& info) {
    return profile_name(info.param.profile) + "Down" + std::to_string(info.param.seconds) + "s";
});

class Loss : public NetworkTest {};

// Packets lost at random cost the far end no more than about their own share of the time: the
// jitter buffer's latency must not be driven down by the losses.
TEST_F(Loss, MpxWith5PercentRandomLoss) {
    open(kMpxUdp);
    make_link();
    std::this_thread::sleep_for(2s);
    net_->drop_udp(5);
    FarEnd far(*dst_, dir_);
    std::this_thread::sleep_for(12s);
    far.finish();
    const double lost = net_->dropped_share();
    const double silent = far.silence(1.0, far.length()) / (far.length() - 1.0);
    std::cout << "[   NOTE   ] lost " << lost * 100 << " % of the packets, silent " << silent * 100
              << " % of the time\n";
    report("5 % random loss, 12 s", kMpxUdp, std::nullopt, far.silence(1.0, far.length()),
           tx_->retries() + rx_->retries());
    EXPECT_GT(lost, 0.02);
    EXPECT_LT(lost, 0.08);
    // Each lost packet (14.5 ms) silences one or two 10 ms blocks, so about 1.5 times the lost
    // share is what the losses themselves cost; measured here 5.6 % to 14.6 % silent at about 5 %
    // lost on a loaded machine. The bound is the 19 % this link was silent before losses raised
    // the latency instead of lowering it.
    EXPECT_LT(silent, 0.19) << logs();
}

// --- commands ---------------------------------------------------------------------------------

// Whether a UDP socket of this network namespace is bound to `port`.
bool udp_port_held(std::uint16_t port) {
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X ", port);
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local;
            fields >> slot >> local;
            if ((local + " ").ends_with(hex))
                return true;
        }
    }
    return false;
}

// A receiving service (MPX over UDP into a sink of the test), idle at first.
class Commands : public SoundTest {
  protected:
    void SetUp() override {
        SoundTest::SetUp();
        if (IsSkipped())
            return;
        out_.emplace("out", 48000, 1);
        json::object s = kMpxUdp.settings;
        s["mode"] = "rx";
        s["audio_out"] = out_->name();
        node_.emplace(s);
        node_->start();
        listen_port_ = static_cast<std::uint16_t>(
            node_->settings().at("network").at("listen_port").to_number<int>());
    }

    std::string body_of(const std::string& command) const {
        return command == "apply" ? json::serialize(node_->settings()) : "";
    }

    std::optional<NullSink> out_;
    std::optional<Node> node_;
    std::uint16_t listen_port_ = 0;
};

enum class Sending { Pipelined, FromThreads, OneAfterTheOther };

// Commands sent back to back end as the last one asks: one second after the last reply the
// receive socket is held, and the record says running, if and only if that was a start or an
// apply.
TEST_F(Commands, TheLastCommandSentDecides) {
    const std::vector<std::vector<std::string>> sequences{
        {"start", "start", "stop"}, {"start", "stop", "start"},
        {"apply", "stop"},          {"stop", "apply"},
        {"start", "start", "start", "stop"}, {"apply", "start", "stop"}};
    const std::vector<std::pair<Sending, const char*>> ways{
        {Sending::Pipelined, "pipelined on one connection"},
        {Sending::FromThreads, "from threads, 50 ms apart, not waiting for replies"},
        {Sending::OneAfterTheOther, "one after the other"}};
    for (int round = 0; round < 2; ++round)
        for (const auto& [way, way_name] : ways)
            for (const auto& sequence : sequences) {
                std::string text;
                for (const auto& c : sequence)
                    text += c + " ";
                SCOPED_TRACE(text + way_name);
                switch (way) {
                case Sending::Pipelined: {
                    std::string bytes;
                    for (std::size_t i = 0; i < sequence.size(); ++i) {
                        const auto body = body_of(sequence[i]);
                        bytes += "POST /api/" + sequence[i] +
                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                 "application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n" +
                                 (i + 1 == sequence.size() ? "Connection: close\r\n" : "") +
                                 "\r\n" + body;
                    }
                    const auto replies = test::raw_exchange(node_->port(), bytes, 10s);
                    EXPECT_EQ(Node::count(replies, "{\"ok\":true}"),
                              static_cast<int>(sequence.size()))
                        << replies;
                    break;
                }
                case Sending::FromThreads: {
                    std::vector<std::thread> threads;
                    for (std::size_t i = 0; i < sequence.size(); ++i)
                        threads.emplace_back([&, i] {
                            std::this_thread::sleep_for(i * 50ms);
                            const auto r = test::http_post_json(node_->port(),
                                                                "/api/" + sequence[i],
                                                                body_of(sequence[i]));
                            EXPECT_EQ(r.body, R"({"ok":true})");
                        });
                    for (auto& t : threads)
                        t.join();
                    break;
                }
                case Sending::OneAfterTheOther:
                    for (const auto& c : sequence)
                        EXPECT_EQ(test::http_post_json(node_->port(), "/api/" + c, body_of(c)).body,
                                  R"({"ok":true})");
                    break;
                }
                std::this_thread::sleep_for(1s);
                const bool should_run = sequence.back() != "stop";
                EXPECT_EQ(udp_port_held(listen_port_), should_run);
                EXPECT_EQ(stats_of(*node_).at("running").as_bool(), should_run);
            }
    EXPECT_EQ(Node::count(node_->err(), "Reintentando"), 0) << node_->err();
}

// A stop while a retry waits: nothing is tried again, and when the device comes back nothing
// captures from it.
TEST_F(Commands, AStopCancelsTheRetryThatWaits) {
    NullSink later("later", 48000, 1);
    later.unload();
    json::object s = kMpxUdp.settings;
    s["mode"] = "tx";
    s["autostart"] = true;
    s["audio_in"] = later.monitor();
    Node waiting(s);
    waiting.start();
    ASSERT_TRUE(waiting.process().wait_for_err("(intento 2)", 10s)) << waiting.err();
    EXPECT_EQ(test::http_post_json(waiting.port(), "/api/stop", "").body, R"({"ok":true})");
    const auto log_at_stop = waiting.err();
    later.load();
    std::this_thread::sleep_for(5s); // past the 2 s that were pending and the 4 s after them
    const auto log = waiting.err();
    EXPECT_EQ(Node::count(log, "Reintentando"), Node::count(log_at_stop, "Reintentando")) << log;
    EXPECT_EQ(Node::count(log, "TX pipeline:"), Node::count(log_at_stop, "TX pipeline:")) << log;
    EXPECT_EQ(devices_of(waiting.pid(), false), std::vector<std::string>{});
    EXPECT_EQ(stats_of(waiting).at("running").as_bool(), false);
}

// SIGTERM, as `systemctl --user stop` sends it, while a link runs both ways in one process.
TEST_F(Commands, TerminationStopsBothDirectionsAndExitsZero) {
    NullSink src("src", 48000, 2), dst("dst", 48000, 2);
    Child player = play_tone(src, kToneHz, kToneAmplitude);
    json::object s = kStereoSrt.settings;
    const auto port = free_udp_port();
    s["mode"] = "both";
    s["autostart"] = true;
    s["audio_in"] = src.monitor();
    s["audio_out"] = dst.name();
    s["network"] = {{"destination_ip", "127.0.0.1"}, {"destination_port", port}, {"listen_port", port}};
    Node both(s);
    both.start();
    const auto deadline = Clock::now() + 10s;
    while ((devices_of(both.pid(), true).empty() || devices_of(both.pid(), false).empty()) &&
           Clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    ASSERT_EQ(devices_of(both.pid(), true), std::vector<std::string>{dst.name()}) << both.err();
    ASSERT_EQ(devices_of(both.pid(), false), std::vector<std::string>{src.monitor()});

    const pid_t pid = both.pid();
    const auto sent = Clock::now();
    both.kill(SIGTERM);
    const auto status = both.process().wait_exit(3s);
    const double took = std::chrono::duration<double>(Clock::now() - sent).count();
    EXPECT_EQ(status, std::optional<int>(0)) << both.err();
    EXPECT_LE(took, 2.0);
    EXPECT_NE(both.err().find("Señal de terminación"), std::string::npos) << both.err();
    EXPECT_EQ(devices_of(pid, true), std::vector<std::string>{});
    EXPECT_EQ(devices_of(pid, false), std::vector<std::string>{});
}

} // namespace
