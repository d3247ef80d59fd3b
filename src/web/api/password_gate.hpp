#pragma once
// What stands between a client and the slow password hash: a per-address limit on failed checks
// and a short memory of checks that succeeded. The hash itself runs wherever the caller puts
// `verify` (the server runs it on a small pool of its own, never on an I/O thread).

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvane::web::api {

class PasswordGate {
  public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::size_t max_failures = 5; // within `window`, per client address
        std::chrono::seconds window{60};
        std::chrono::seconds remember{30}; // how long a success is taken as proven
        std::size_t max_clients = 4096;    // addresses tracked at once
        std::size_t max_remembered = 256;
    };

    enum class Verdict { Accepted, Rejected, Limited };
    struct Outcome {
        Verdict verdict;
        std::chrono::seconds retry_after{0}; // when Limited: whole seconds, at least 1
        bool operator==(const Outcome&) const = default;
    };

    PasswordGate() : PasswordGate(Limits{}, Clock::now) {}
    PasswordGate(Limits limits, std::function<Clock::time_point()> now);

    // Fast, on any thread. An answer when none needs the hash: the client is past its limit, or
    // this very candidate unlocked this very credential a moment ago. Otherwise empty, and the
    // check is counted as under way for `client` until `verify` ends it.
    std::optional<Outcome> precheck(std::string_view client, std::string_view candidate,
                                    std::string_view stored);

    // Slow: verifies `candidate` against `stored`, records a failure for `client` or remembers
    // the success. Must follow an empty `precheck` of the same three.
    Outcome verify(std::string_view client, std::string_view candidate, std::string_view stored);

    // Ends a check that an empty `precheck` began but that will not be verified after all.
    void abandon(std::string_view client);

  private:
    struct Client {
        std::vector<Clock::time_point> failures; // oldest first, within the window
        std::size_t pending = 0;
    };
    std::string proof_key(std::string_view candidate, std::string_view stored) const;
    void forget_old(Client& c, Clock::time_point now) const;

    Limits limits_;
    std::function<Clock::time_point()> now_;
    std::string key_; // random, for the digests of remembered successes
    std::mutex mutex_;
    std::unordered_map<std::string, Client> clients_;
    std::map<std::string, Clock::time_point> proven_; // digest -> until
};

// The service's one gate.
PasswordGate& password_gate();

} // namespace corvane::web::api
