// Protected links between two instances of the real binary, each in a network namespace of its
// own, joined by two veth pairs (two independent paths). Loss comes from nftables in the sending
// namespace, outages from taking one veth down; a tone played into the sender's sink is recorded
// at the far end and searched for holes of 1 ms and more.
//
// Needs root (namespaces, nftables) and the test PulseAudio daemon; skips with the reason
// otherwise. CORVANE_PROTECTION_BENCH=1 runs the figures of bench/protection instead (skipped in
// ordinary runs).

#include "audio_analysis.hpp"
#include "audio_pulse.hpp"
#include "binary.hpp"
#include "temp_home.hpp"

#include "config/config.hpp"
#include "pipeline/describe.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace corvane;
using namespace corvane::testing::audio;

namespace {

test::RunResult sh(const std::vector<std::string>& args) {
    return test::run_binary(args, {}, 20s, "/bin/sh");
}

// Runs a shell command line; its exit code (or -1).
int run(const std::string& line, std::string* out = nullptr) {
    auto r = sh({"-c", line});
    if (out)
        *out = r.out;
    return r.exit_code.value_or(-1);
}

// Two namespaces, "a" (sender) and "b" (receiver), and two veth pairs: path i has 10.(231+i).7.1
// in a and 10.(231+i).7.2 in b. Everything goes with the object, whatever way the test ends.
class NetLab {
  public:
    NetLab() {
        static int serial = 0;
        tag_ = "cvp" + std::to_string(getpid() % 100000) + "x" + std::to_string(serial++);
        a_ = tag_ + "a";
        b_ = tag_ + "b";
        std::string err;
        if (geteuid() != 0) {
            refused_ = "network namespaces need root";
            return;
        }
        if (run("ip netns add " + a_ + " && ip netns add " + b_, &err) != 0) {
            refused_ = "ip netns add refused here";
            return;
        }
        made_ = true;
        std::ostringstream script;
        for (int i = 0; i < 2; ++i) {
            auto va = veth(i, 'a'), vb = veth(i, 'b');
            script << "ip link add " << va << " type veth peer name " << vb << " && ip link set " << va
                   << " netns " << a_ << " && ip link set " << vb << " netns " << b_
                   << " && ip -n " << a_ << " addr add " << addr(i, 1) << "/24 dev " << va
                   << " && ip -n " << b_ << " addr add " << addr(i, 2) << "/24 dev " << vb
                   << " && ip -n " << a_ << " link set " << va << " up && ip -n " << b_
                   << " link set " << vb << " up && ";
        }
        script << "ip -n " << a_ << " link set lo up && ip -n " << b_ << " link set lo up"
               << " && ip netns exec " << a_ << " nft add table inet " << tag_
               << " && ip netns exec " << a_ << " nft add chain inet " << tag_
               << " out '{ type filter hook output priority 0 ; }'"
               << " && ip netns exec " << b_ << " nft add table inet " << tag_
               << " && ip netns exec " << b_ << " nft add chain inet " << tag_
               << " in '{ type filter hook input priority 0 ; }'";
        if (run(script.str()) != 0)
            refused_ = "veth pairs or nftables refused here";
    }
    ~NetLab() {
        if (made_)
            run("ip netns del " + a_ + "; ip netns del " + b_);
    }
    NetLab(const NetLab&) = delete;
    NetLab& operator=(const NetLab&) = delete;

    const std::optional<std::string>& refused() const { return refused_; }
    const std::string& a() const { return a_; }
    const std::string& b() const { return b_; }
    static std::string addr(int path, int host) {
        return "10." + std::to_string(231 + path) + ".7." + std::to_string(host);
    }

    // `pct` % of the UDP packets leaving a on path `path` are dropped ("lt", not "<", which the
    // shell would take for a redirection).
    // Once per path and share: a run made again on the same lab keeps the loss it had.
    void loss(int path, int pct) {
        if (!losses_.insert({path, pct}).second)
            return;
        ASSERT_EQ(run("ip netns exec " + a_ + " nft add rule inet " + tag_ + " out oifname " +
                      veth(path, 'a') + " meta l4proto udp numgen random mod 100 lt " +
                      std::to_string(pct) + " counter drop"),
                  0);
    }
    // Packets the loss rule of `path` dropped so far (0 without a rule).
    std::uint64_t dropped(int path) {
        return rule_packets(a_, "out", "oifname \"" + veth(path, 'a') + "\"[^\n]*");
    }
    void set_up(int path, bool up) {
        ASSERT_EQ(run("ip -n " + a_ + " link set " + veth(path, 'a') + (up ? " up" : " down")), 0);
    }
    // Counts UDP packets arriving in b for `port`.
    void count_port(std::uint16_t port) {
        ASSERT_EQ(run("ip netns exec " + b_ + " nft add rule inet " + tag_ + " in udp dport " +
                      std::to_string(port) + " counter"),
                  0);
    }
    std::uint64_t port_packets(std::uint16_t port) {
        return rule_packets(b_, "in", "udp dport " + std::to_string(port) + " ");
    }
    // Packets, or bytes, path `path` carried: received in b, or sent from a.
    std::uint64_t received(int path) { return counter(b_, veth(path, 'b'), "rx_packets"); }
    std::uint64_t sent_bytes(int path) { return counter(a_, veth(path, 'a'), "tx_bytes"); }

  private:
    std::string veth(int path, char side) const { return tag_ + "v" + side + std::to_string(path); }
    // The packet count of the first rule in `chain` of namespace `ns` that `rule` (a regular
    // expression) matches up to its counter; 0 without one.
    std::uint64_t rule_packets(const std::string& ns, const char* chain, const std::string& rule) {
        std::string out;
        run("ip netns exec " + ns + " nft list chain inet " + tag_ + " " + chain, &out);
        std::smatch m;
        std::regex re(rule + "counter packets ([0-9]+)");
        return std::regex_search(out, m, re) ? std::stoull(m[1]) : 0;
    }
    std::uint64_t counter(const std::string& ns, const std::string& dev, const char* what) {
        std::string out;
        run("ip netns exec " + ns + " cat /sys/class/net/" + dev + "/statistics/" + what, &out);
        return out.empty() ? 0 : std::stoull(out);
    }

    std::string tag_, a_, b_;
    std::set<std::pair<int, int>> losses_;
    bool made_ = false;
    std::optional<std::string> refused_;
};

const std::vector<Tone> kMpxTones{{1000, 0.3}, {19000, 0.15}, {57000, 0.15}};

struct Protection {
    bool fec = false;
    bool dual = false;
};

struct Outcome {
    double silent_share = 0;   // of the recording after its first second
    double longest_ms = 0;
    std::size_t holes = 0;     // holes of 1 ms and more
    double seconds = 0;
    std::string holes_text;
    std::string failures;      // what else the run missed, for the test to report
    // From the receiver's /api/link at the end: packets its jitter buffer passed on and still
    // missed, and packets the correction rebuilt.
    std::uint64_t pushed = 0;
    std::uint64_t lost = 0;
    std::uint64_t repaired = 0;
    // Packets the loss rules dropped during the run (media and repair streams alike).
    std::uint64_t dropped = 0;

    // The share of the media packets the receiver never had.
    double lost_share() const { return pushed + lost ? double(lost) / double(pushed + lost) : 0.0; }
    std::string figures() const {
        std::ostringstream out;
        out << seconds << " s of sound, silent " << silent_share * 100 << " %, " << holes
            << " holes; loss rules dropped " << dropped << " packets, " << repaired << " rebuilt, "
            << lost << " of " << pushed + lost << " still lost";
        return out.str();
    }
};

// A sender in namespace a and a receiver in namespace b, each the real binary with a home of its
// own, a tone into the sender's sink and a recorder on the receiver's sink.
class ProtectedLink {
  public:
    ProtectedLink(NetLab& lab, config::Profile profile, Protection protection)
        : lab_(lab), mpx_(profile == config::Profile::Mpx),
          src_("psrc", mpx_ ? 192000 : 48000, mpx_ ? 1 : 2),
          dst_("pdst", mpx_ ? 192000 : 48000, mpx_ ? 1 : 2) {
        cfg_.profile = profile;
        cfg_.autostart = true;
        cfg_.stereo.codec = config::Codec::Opus;
        cfg_.network.destination_ip = NetLab::addr(0, 2);
        cfg_.network.destination_port = 5004;
        cfg_.network.listen_port = 5004;
        if (protection.dual) {
            cfg_.network.secondary_destination_ip = NetLab::addr(1, 2);
            cfg_.network.secondary_destination_port = 5104;
            cfg_.network.secondary_listen_port = 5104;
        }
        if (protection.fec)
            cfg_.network.fec = config::FecConfig{10, 10};
        if (mpx_) {
            make_tone_file(dir_.path() / "mpx.wav", 192000, 1, 60.0, kMpxTones);
            player_.emplace(play_file(src_, dir_.path() / "mpx.wav"));
        } else {
            player_.emplace(play_tone(src_, 1000.0, 0.5));
        }
    }

    const config::AoipConfig& settings() const { return cfg_; }

    void start() {
        auto one = [&](test::TempHome& home, config::Mode mode, const std::string& ns) {
            auto cfg = cfg_;
            cfg.mode = mode;
            cfg.web_port = test::free_tcp_port();
            if (mode == config::Mode::Rx)
                rx_port_ = cfg.web_port;
            cfg.audio_in = src_.monitor();
            cfg.audio_out = dst_.name();
            home.write_settings(config::to_json_pretty(cfg));
            return std::make_unique<test::Process>(
                std::vector<std::string>{"netns", "exec", ns, CORVANE_BIN},
                test::EnvChanges{{"HOME", home.path().string()}}, "/usr/sbin/ip");
        };
        rx_ = one(rx_home_, config::Mode::Rx, lab_.b());
        tx_ = one(tx_home_, config::Mode::Tx, lab_.a());
        ASSERT_TRUE(rx_->wait_for_err("RX pipeline: ")) << rx_->err();
        ASSERT_TRUE(tx_->wait_for_err("TX pipeline: ")) << tx_->err();
        recorder_.emplace(dst_.monitor(), dst_.rate(), dst_.channels(), dir_.path() / "far.raw");
    }

    // The receiver's GET /api/link, asked from inside its namespace.
    boost::json::value rx_link() {
        std::string out;
        run("ip netns exec " + lab_.b() +
                " python3 -c 'import urllib.request,sys; sys.stdout.write(urllib.request.urlopen("
                "\"http://127.0.0.1:" +
                std::to_string(rx_port_) + "/api/link\").read().decode())'",
            &out);
        boost::system::error_code ec;
        auto v = boost::json::parse(out, ec);
        return ec ? boost::json::value{} : v;
    }

    // Stops the recording and measures its holes after the first sound plus one second.
    Outcome finish() {
        Outcome o;
        auto link = rx_link();
        auto count = [&](std::string_view pointer) -> std::uint64_t {
            boost::system::error_code ec;
            const auto* v = link.find_pointer(pointer, ec);
            return v && v->is_number() ? v->to_number<std::uint64_t>() : 0;
        };
        o.pushed = count("/rx/jitter_buffer/pushed");
        o.lost = count("/rx/jitter_buffer/lost");
        o.repaired = count("/rx/protection/fec_repaired");
        Pcm far = recorder_->finish();
        const unsigned rate = far.rate;
        const double onset = first_sound_s(far.window(0, 0, far.seconds()), rate);
        if (onset < 0) {
            o.silent_share = 1.0;
            o.holes_text = "nothing arrived; receiver log:\n" + rx_->err();
            return o;
        }
        const double from = onset + 1.0;
        auto x = far.window(0, from, far.seconds());
        o.seconds = far.seconds() - from;
        double silent_ms = 0;
        std::ostringstream text;
        for (const Gap& g : find_gaps(x, rate, 20.0, 1.0)) {
            ++o.holes;
            silent_ms += g.length_ms;
            o.longest_ms = std::max(o.longest_ms, g.length_ms);
            text << " " << g.length_ms << " ms at " << from + g.start_s << " s;";
        }
        o.silent_share = o.seconds > 0 ? silent_ms / (o.seconds * 1000.0) : 1.0;
        o.holes_text = text.str();
        return o;
    }

  private:
    NetLab& lab_;
    bool mpx_;
    TempDir dir_;
    NullSink src_, dst_;
    std::optional<Child> player_;
    config::AoipConfig cfg_;
    test::TempHome tx_home_, rx_home_;
    std::unique_ptr<test::Process> rx_, tx_;
    std::uint16_t rx_port_ = 0;
    std::optional<Recorder> recorder_;
};

#define SKIP_WITHOUT_LAB(lab)                                                                      \
    do {                                                                                           \
        if (auto why = pulse_unavailable())                                                        \
            GTEST_SKIP() << *why;                                                                  \
        if ((lab).refused())                                                                       \
            GTEST_SKIP() << "two-path network lab unavailable: " << *(lab).refused();            \
    } while (0)

Outcome run_with_loss(config::Profile profile, Protection protection, int loss0, int loss1,
                      std::chrono::seconds duration, NetLab* keep_lab = nullptr) {
    std::optional<NetLab> own;
    if (!keep_lab)
        own.emplace();
    NetLab& lab = keep_lab ? *keep_lab : *own;
    if (lab.refused()) {
        ADD_FAILURE() << "second network lab refused: " << *lab.refused();
        return {};
    }
    if (loss0)
        lab.loss(0, loss0);
    if (loss1)
        lab.loss(1, loss1);
    const auto dropped_before = lab.dropped(0) + lab.dropped(1);
    ProtectedLink link(lab, profile, protection);
    link.start();
    std::this_thread::sleep_for(duration);
    auto o = link.finish();
    o.dropped = lab.dropped(0) + lab.dropped(1) - dropped_before;
    return o;
}

// A run that misses its mark is made once more, and only the second one counts; the first one's
// figures are printed. As with the plain link tests: on a loaded machine the sound server's sink
// now and then runs dry by itself, once in a run, whatever the network did. A protection that
// does not work misses in both runs.
template <class Run, class Good>
Outcome counted_run(const std::string& what, Run run, Good good) {
    Outcome first = run();
    if (good(first))
        return first;
    std::cout << "[   NOTE   ] " << what << ": " << first.figures() << ";" << first.holes_text
              << first.failures << " running once more\n";
    return run();
}

// 10 x 10 correction under random loss on the path: at 1 % nothing is heard; at 5 % the receiver
// is silent for at most a tenth of what the same loss costs without correction. What the link
// without correction loses is counted in packets, not in its silence: the unprotected receiver
// turns a lost packet into a gap event, and how much of it is heard depends on when its sink meets
// the gap (0 to 20 % silent measured under the same 5 %). The loss rule's own counter shows that
// each run met the loss.
TEST(ProtectedLink, CorrectionRepairsRandomLossOnMpx) {
    NetLab lab;
    SKIP_WITHOUT_LAB(lab);
    lab.count_port(5006);
    lab.count_port(5008);
    auto light = counted_run(
        "1 % loss with FEC",
        [&] { return run_with_loss(config::Profile::Mpx, {.fec = true}, 1, 0, 13s, &lab); },
        [](const Outcome& o) { return o.holes == 0 && o.seconds > 8.0 && o.dropped > 0; });
    std::cout << "[   NOTE   ] 1 % loss with FEC: " << light.figures() << "\n";
    EXPECT_GT(light.dropped, 0u) << "the loss rule dropped nothing";
    EXPECT_EQ(light.holes, 0u) << light.holes_text;
    EXPECT_GT(light.seconds, 8.0);
    EXPECT_GT(lab.port_packets(5006), 100u) << "column repair stream on port + 2";
    EXPECT_GT(lab.port_packets(5008), 100u) << "row repair stream on port + 4";

    auto bare = run_with_loss(config::Profile::Mpx, {}, 5, 0, 12s);
    auto repaired = counted_run(
        "5 % loss with FEC",
        [] { return run_with_loss(config::Profile::Mpx, {.fec = true}, 5, 0, 13s); },
        [&](const Outcome& o) { return o.silent_share <= bare.lost_share() / 10; });
    std::cout << "[   NOTE   ] 5 % loss without FEC: " << bare.figures()
              << "\n[   NOTE   ] 5 % loss with 10 x 10: " << repaired.figures() << "\n";
    EXPECT_GT(bare.lost_share(), 0.03) << "5 % loss without FEC: " << bare.figures();
    EXPECT_GT(repaired.dropped, 0u) << "the loss rule dropped nothing";
    EXPECT_LE(repaired.silent_share, bare.lost_share() / 10) << repaired.holes_text;
}

struct OutageCase {
    const char* name;
    config::Profile profile;
};

class DualPathOutage : public ::testing::TestWithParam<OutageCase> {};

// One path down for 10 s and back, then the other: not one hole, and each path carries packets
// again once it is back. Over SRT the receiver's listener of a path that went away must restart
// by itself (the engine's per-path healing).
TEST_P(DualPathOutage, EitherPathFailsWithoutAHole) {
    NetLab lab;
    SKIP_WITHOUT_LAB(lab);
    auto outages = [&] {
        ProtectedLink link(lab, GetParam().profile, {.dual = true});
        link.start();
        std::this_thread::sleep_for(3s);
        std::string silent_paths;
        for (int path : {0, 1}) {
            lab.set_up(path, false);
            std::this_thread::sleep_for(10s);
            auto before = lab.received(path);
            lab.set_up(path, true);
            std::this_thread::sleep_for(6s);
            if (lab.received(path) <= before + 100)
                silent_paths += " path " + std::to_string(path) + " carries no packets again;";
        }
        auto o = link.finish();
        o.failures = silent_paths;
        return o;
    };
    auto o = counted_run("outages of either path", outages,
                         [](const Outcome& o) {
                             return o.holes == 0 && o.failures.empty() && o.seconds > 25.0;
                         });
    EXPECT_EQ(o.failures, "");
    EXPECT_GT(o.seconds, 25.0);
    EXPECT_EQ(o.holes, 0u) << o.holes_text;
}

INSTANTIATE_TEST_SUITE_P(Profiles, DualPathOutage,
                         ::testing::Values(OutageCase{"stereo_opus_srt", config::Profile::Stereo},
                                           OutageCase{"mpx_udp", config::Profile::Mpx}),
                         [](const auto& info) { return std::string(info.param.name); });

// 10 % on each path independently leaves 1 % of the packets lost on both, which the merge alone
// cannot mend (about 1 % silent); the correction behind the merge rebuilds them.
TEST(ProtectedLink, DualPathWithCorrectionMergesIndependentLossOnMpx) {
    NetLab lab;
    SKIP_WITHOUT_LAB(lab);
    auto o = counted_run(
        "10 % loss on each path",
        [&] {
            return run_with_loss(config::Profile::Mpx, {.fec = true, .dual = true}, 10, 10, 13s,
                                 &lab);
        },
        [](const Outcome& o) { return o.silent_share < 0.002 && o.seconds > 8.0; });
    std::cout << "[   NOTE   ] 10 % loss on each path, FEC behind the merge: " << o.figures()
              << "\n";
    EXPECT_GT(o.dropped, 0u) << "the loss rules dropped nothing";
    EXPECT_GT(o.seconds, 8.0);
    EXPECT_LT(o.silent_share, 0.002) << o.holes_text;
}

// bench/protection: loss pattern × protection → silent share, longest hole, added delay,
// bandwidth (bytes leaving the sender on both paths, against the unprotected link's).
TEST(ProtectionBench, Table) {
    if (!std::getenv("CORVANE_PROTECTION_BENCH"))
        GTEST_SKIP() << "figures only for bench/protection";
    NetLab probe;
    SKIP_WITHOUT_LAB(probe);
    struct Pattern {
        const char* name;
        int loss0, loss1;
    };
    const Pattern patterns[] = {{"1 % random", 1, 0}, {"5 % random", 5, 0},
                                {"10 % on each path", 10, 10}};
    struct Row {
        const char* name;
        Protection p;
    };
    const Row rows[] = {{"none", {}}, {"FEC 10x10", {.fec = true}}, {"dual path", {.dual = true}},
                        {"both", {.fec = true, .dual = true}}};
    const char* record = std::getenv("RECORD_SECONDS");
    const auto seconds = std::chrono::seconds(record ? std::atoi(record) : 13);
    std::printf("%-18s %-10s %9s %12s %9s %12s %10s\n", "loss", "protection", "silent %",
                "longest ms", "lost %", "delay +ms", "bandwidth");
    for (const auto& pat : patterns) {
        double base_bytes = 0;
        for (const auto& row : rows) {
            NetLab lab;
            if (pat.loss0)
                lab.loss(0, pat.loss0);
            if (pat.loss1)
                lab.loss(1, pat.loss1);
            ProtectedLink link(lab, config::Profile::Mpx, row.p);
            link.start();
            auto b0 = lab.sent_bytes(0) + lab.sent_bytes(1);
            std::this_thread::sleep_for(seconds);
            double bytes = double(lab.sent_bytes(0) + lab.sent_bytes(1) - b0);
            auto o = link.finish();
            if (base_bytes == 0)
                base_bytes = bytes;
            std::printf("%-18s %-10s %9.3f %12.1f %9.3f %12u %9.2fx\n", pat.name, row.name,
                        o.silent_share * 100, o.longest_ms, o.lost_share() * 100,
                        pipeline::describe::repair_window_ms(link.settings()), bytes / base_bytes);
        }
    }
}

} // namespace
