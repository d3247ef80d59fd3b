/*
 * Keeps, per client address, the failures within the window and the checks under way, plus a map
 * from digests of recently proven candidate and credential pairs to their expiry. precheck answers
 * from that map or from the limit, and otherwise counts a pending check; verify runs the slow
 * comparison, takes the pending count back and records either a failure or a success; abandon
 * takes back a pending check that will not be verified. One mutex guards both maps, and the slow
 * comparison runs outside it.
 */
#include "web/api/password_gate.hpp"

#include "web/api/credentials.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

namespace corvane::web::api {

PasswordGate::PasswordGate(Limits limits, std::function<Clock::time_point()> now)
    : limits_(limits), now_(std::move(now)) {
    if (sodium_init() < 0)
        return;
    key_.resize(crypto_generichash_KEYBYTES);
    randombytes_buf(key_.data(), key_.size());
}

std::string PasswordGate::proof_key(std::string_view candidate, std::string_view stored) const {
    // A keyed digest, so that neither text stays in memory longer than the request.
    std::array<unsigned char, crypto_generichash_BYTES> out{};
    crypto_generichash_state st;
    crypto_generichash_init(&st, reinterpret_cast<const unsigned char*>(key_.data()), key_.size(),
                            out.size());
    const unsigned char sep = 0;
    // The stored length goes first and a zero byte separates the two texts, so stored "ab" with
    // candidate "c" and stored "a" with candidate "bc" give different digests.
    auto size = static_cast<std::uint64_t>(stored.size());
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(&size), sizeof size);
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(stored.data()),
                              stored.size());
    crypto_generichash_update(&st, &sep, 1);
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(candidate.data()),
                              candidate.size());
    crypto_generichash_final(&st, out.data(), out.size());
    return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

void PasswordGate::forget_old(Client& c, Clock::time_point now) const {
    // Keeps only failures younger than the window: with a 60 s window, a failure at t=0 is dropped
    // at t=60.
    std::erase_if(c.failures, [&](auto t) { return now - t >= limits_.window; });
}

std::optional<PasswordGate::Outcome> PasswordGate::precheck(std::string_view client,
                                                            std::string_view candidate,
                                                            std::string_view stored) {
    auto proof = proof_key(candidate, stored);
    auto now = now_();
    std::lock_guard lock(mutex_);
    // A remembered success still in date accepts at once, without the hash; an expired entry is
    // removed and the check goes on.
    if (auto it = proven_.find(proof); it != proven_.end()) {
        if (now < it->second)
            return Outcome{Verdict::Accepted};
        proven_.erase(it);
    }
    // When the table is full, every client with no failure left in the window and no pending check
    // is dropped; if none can be dropped the new client is still added below.
    if (clients_.size() >= limits_.max_clients) {
        for (auto it = clients_.begin(); it != clients_.end();) {
            forget_old(it->second, now);
            it = it->second.failures.empty() && it->second.pending == 0 ? clients_.erase(it)
                                                                        : std::next(it);
        }
    }
    auto& c = clients_[std::string(client)];
    forget_old(c, now);
    // Pending checks count against the limit too, so a client cannot run more hashes at once than
    // max_failures allows.
    if (c.failures.size() + c.pending >= limits_.max_failures) {
        // Free again once the oldest failure leaves the window (or, while only checks under
        // way fill the limit, in a second).
        auto wait = c.failures.size() >= limits_.max_failures
                        ? limits_.window - (now - c.failures.front())
                        : std::chrono::seconds(1);
        // With a 60 s window and the oldest failure 59.2 s old, wait is 0.8 s and rounds up to 1;
        // the max keeps a zero from reaching the client.
        auto secs = std::chrono::ceil<std::chrono::seconds>(wait);
        return Outcome{Verdict::Limited, std::max(secs, std::chrono::seconds(1))};
    }
    // Counted before the hash runs; verify or abandon must take it back.
    ++c.pending;
    return std::nullopt;
}

PasswordGate::Outcome PasswordGate::verify(std::string_view client, std::string_view candidate,
                                           std::string_view stored) {
    // The hash runs before the lock is taken, so other clients' prechecks are not held behind it.
    bool ok = verify_credential(candidate, stored);
    auto now = now_();
    std::lock_guard lock(mutex_);
    auto& c = clients_[std::string(client)];
    // Guarded so that a verify without a matching precheck does not wrap the count below zero.
    if (c.pending > 0)
        --c.pending;
    if (!ok) {
        c.failures.push_back(now);
        return Outcome{Verdict::Rejected};
    }
    // A success clears every failure of the client.
    c.failures.clear();
    // When the memory is full, expired entries are dropped first; if it is still full, the success
    // is not remembered and the next check hashes again.
    if (proven_.size() >= limits_.max_remembered)
        std::erase_if(proven_, [&](const auto& e) { return e.second <= now; });
    if (proven_.size() < limits_.max_remembered)
        proven_[proof_key(candidate, stored)] = now + limits_.remember;
    return Outcome{Verdict::Accepted};
}

void PasswordGate::abandon(std::string_view client) {
    std::lock_guard lock(mutex_);
    if (auto it = clients_.find(std::string(client));
        it != clients_.end() && it->second.pending > 0)
        --it->second.pending;
}

PasswordGate& password_gate() {
    // A function-local static, built on first use with the default limits and the steady clock.
    static PasswordGate gate;
    return gate;
}

} // namespace corvane::web::api
