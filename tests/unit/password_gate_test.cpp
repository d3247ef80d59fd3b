// The gate in front of the password hash: failed checks limited per address, successes
// remembered for a moment, and the shared device probe.

#include "web/api/credentials.hpp"
#include "web/api/password_gate.hpp"
#include "web/single_flight.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using corvane::web::api::PasswordGate;
using Verdict = PasswordGate::Verdict;

// A gate on a clock the test moves by hand.
struct GateOnManualClock {
    PasswordGate::Clock::time_point now{std::chrono::hours(1)};
    PasswordGate gate{PasswordGate::Limits{}, [this] { return now; }};

    // The whole check as the server makes it: precheck, then the hash when needed.
    PasswordGate::Outcome check(std::string_view client, std::string_view candidate,
                                std::string_view stored) {
        if (auto known = gate.precheck(client, candidate, stored))
            return *known;
        return gate.verify(client, candidate, stored);
    }
};

const std::string& stored_record() {
    static const std::string record = *corvane::web::api::hash_password("la buena");
    return record;
}

TEST(PasswordGate, FailuresArePerAddressAndWearOffWithTheWindow) {
    GateOnManualClock g;
    const auto& stored = stored_record();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(g.check("10.0.0.1", "mala", stored).verdict, Verdict::Rejected) << i;
        g.now += 1s;
    }
    // Past the limit no hash runs at all, whatever is tried; the wait counts from the oldest.
    auto limited = g.gate.precheck("10.0.0.1", "la buena", stored);
    ASSERT_TRUE(limited);
    EXPECT_EQ(*limited, (PasswordGate::Outcome{Verdict::Limited, 55s}));
    // Another address is not touched, and the right password works there at once.
    EXPECT_EQ(g.check("10.0.0.2", "la buena", stored).verdict, Verdict::Accepted);

    g.now += 55s; // the first failure leaves the window: one more try
    EXPECT_EQ(g.check("10.0.0.1", "mala", stored).verdict, Verdict::Rejected);
    EXPECT_EQ(g.check("10.0.0.1", "mala", stored).verdict, Verdict::Limited);
    g.now += 60s;
    EXPECT_EQ(g.check("10.0.0.1", "la buena", stored).verdict, Verdict::Accepted);
    // A success clears the address's failures.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(g.check("10.0.0.1", "mala", stored).verdict, Verdict::Rejected);
    EXPECT_EQ(g.check("10.0.0.1", "mala", stored).verdict, Verdict::Rejected);
    EXPECT_EQ(g.check("10.0.0.1", "mala", stored).verdict, Verdict::Limited);
}

TEST(PasswordGate, ChecksUnderWayCountTowardsTheLimit) {
    GateOnManualClock g;
    // Five checks begun at once from one address: the sixth is refused before any hash ran.
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(g.gate.precheck("10.0.0.1", "x", stored_record())) << i;
    auto sixth = g.gate.precheck("10.0.0.1", "x", stored_record());
    ASSERT_TRUE(sixth);
    EXPECT_EQ(sixth->verdict, Verdict::Limited);
    EXPECT_EQ(sixth->retry_after, 1s);
    // One abandoned (the queue was full) frees its place.
    g.gate.abandon("10.0.0.1");
    EXPECT_FALSE(g.gate.precheck("10.0.0.1", "x", stored_record()));
}

TEST(PasswordGate, SuccessIsRememberedForThatCandidateAndCredentialOnly) {
    GateOnManualClock g;
    const auto& stored = stored_record();
    EXPECT_FALSE(g.gate.precheck("a", "la buena", stored));
    EXPECT_EQ(g.gate.verify("a", "la buena", stored).verdict, Verdict::Accepted);

    // From any address, without a hash, for the remembering time.
    auto again = g.gate.precheck("b", "la buena", stored);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->verdict, Verdict::Accepted);
    // Not for another candidate, nor once the credential changed.
    EXPECT_FALSE(g.gate.precheck("b", "la buena ", stored));
    g.gate.abandon("b");
    EXPECT_FALSE(g.gate.precheck("b", "la buena", stored + "x"));
    g.gate.abandon("b");

    g.now += 31s;
    EXPECT_FALSE(g.gate.precheck("b", "la buena", stored));
}

TEST(PasswordGate, FailuresAreNeverRemembered) {
    GateOnManualClock g;
    EXPECT_EQ(g.check("a", "mala", "plain-password").verdict, Verdict::Rejected);
    EXPECT_EQ(g.check("a", "plain-password", "plain-password").verdict, Verdict::Accepted);
    EXPECT_EQ(g.check("a", "mala", "plain-password").verdict, Verdict::Rejected);
}

// Fifty requests at once: one run of the job, every one answered with its result; then the
// result serves for the reuse time and a new run follows.
TEST(SingleFlight, ConcurrentRequestsShareOneRunAndReuseItsResult) {
    std::atomic<int> runs{0};
    corvane::web::SingleFlight<int> flight(
        [&] {
            std::this_thread::sleep_for(100ms);
            return ++runs;
        },
        300ms);
    auto on_thread = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };

    std::atomic<int> answered{0}, sum{0};
    std::vector<std::thread> askers;
    for (int i = 0; i < 50; ++i)
        askers.emplace_back([&] {
            flight.get(on_thread, [&](int r) {
                sum += r;
                ++answered;
            });
        });
    for (auto& t : askers)
        t.join();
    for (int i = 0; i < 100 && answered < 50; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(answered, 50);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(sum, 50);

    int reused = 0;
    flight.get(on_thread, [&](int r) { reused = r; }); // answered at once, on this thread
    EXPECT_EQ(reused, 1);

    std::this_thread::sleep_for(350ms);
    std::atomic<int> fresh{0};
    flight.get(on_thread, [&](int r) { fresh = r; });
    for (int i = 0; i < 100 && fresh == 0; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(fresh, 2);
}

} // namespace
