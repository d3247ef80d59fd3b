#include "web/api/credentials.hpp"

#include "common/siphash.hpp"
#include "common/text.hpp"

#include <sodium.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace corvane::web::api {
namespace {

// Argon2id cost of the records we write: 19 MiB and two passes is OWASP's minimum
// recommendation; libsodium always uses one lane. One verification costs about 50 ms of CPU on
// the target machines, so it stays well within a request's budget even on a loaded machine.
constexpr unsigned long long kOpsLimit = 2;
constexpr std::size_t kMemLimit = 19u * 1024u * 1024u;

void ensure_sodium() {
    static const bool ready = sodium_init() >= 0;
    (void)ready;
}

bool is_b64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// Unpadded PHC Base64 holding at least `min_bytes` bytes.
bool is_b64_field(std::string_view s, std::size_t min_bytes) {
    if (s.size() % 4 == 1 || s.size() * 3 / 4 < min_bytes)
        return false;
    for (char c : s)
        if (!is_b64_char(c))
            return false;
    return true;
}

// "name=" followed by a positive decimal number that fits 32 bits.
bool is_param(std::string_view s, std::string_view name) {
    if (!s.starts_with(name) || s.size() <= name.size() || s[name.size()] != '=')
        return false;
    auto digits = s.substr(name.size() + 1);
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    return ec == std::errc{} && end == digits.data() + digits.size() && v > 0 &&
           digits.front() != '+';
}

// A PHC string of the Argon2 variants libsodium verifies, in the layout it reads:
// $argon2id$v=19$m=M,t=T,p=P$salt$hash (or $argon2i$...).
bool is_hash_record(std::string_view s) {
    if (s.size() >= crypto_pwhash_STRBYTES)
        return false;
    auto parts = common::split(s, '$');
    if (parts.size() != 6 || !parts[0].empty() ||
        (parts[1] != "argon2id" && parts[1] != "argon2i") || parts[2] != "v=19")
        return false;
    auto params = common::split(parts[3], ',');
    return params.size() == 3 && is_param(params[0], "m") && is_param(params[1], "t") &&
           is_param(params[2], "p") && is_b64_field(parts[4], 16) && is_b64_field(parts[5], 16);
}

// Equality in a time that depends on the lengths only: both sides are reduced to BLAKE2b
// digests, which are compared in constant time.
bool equal_constant_time(std::string_view a, std::string_view b) {
    std::array<unsigned char, crypto_generichash_BYTES> da{}, db{};
    crypto_generichash(da.data(), da.size(), reinterpret_cast<const unsigned char*>(a.data()),
                       a.size(), nullptr, 0);
    crypto_generichash(db.data(), db.size(), reinterpret_cast<const unsigned char*>(b.data()),
                       b.size(), nullptr, 0);
    bool same = sodium_memcmp(da.data(), db.data(), da.size()) == 0;
    return same & (a.size() == b.size());
}

bool verify_digest(std::string_view candidate, std::string_view stored) {
    auto digest = legacy_digest(candidate);
    // A digest of fewer than 16 digits never matches; the comparison still runs in full.
    std::array<char, 16> padded{};
    digest.copy(padded.data(), padded.size());
    bool same = sodium_memcmp(padded.data(), stored.data(), padded.size()) == 0;
    return same & (digest.size() == padded.size());
}

} // namespace

CredentialForm credential_form(std::string_view stored) {
    if (stored.empty())
        return CredentialForm::None;
    if (is_hash_record(stored))
        return CredentialForm::HashRecord;
    if (stored.size() == 16)
        return CredentialForm::Digest;
    return CredentialForm::Plain;
}

bool verify_credential(std::string_view candidate, std::string_view stored) {
    switch (credential_form(stored)) {
    case CredentialForm::None:
        return true;
    case CredentialForm::HashRecord: {
        ensure_sodium();
        std::string record(stored); // libsodium reads a NUL-terminated text
        return crypto_pwhash_str_verify(record.c_str(), candidate.data(), candidate.size()) == 0;
    }
    case CredentialForm::Digest:
        return verify_digest(candidate, stored);
    case CredentialForm::Plain:
        return equal_constant_time(candidate, stored);
    }
    return false;
}

std::optional<std::string> hash_password(std::string_view password) {
    ensure_sodium();
    std::array<char, crypto_pwhash_STRBYTES> out{};
    if (crypto_pwhash_str_alg(out.data(), password.data(), password.size(), kOpsLimit, kMemLimit,
                              crypto_pwhash_ALG_ARGON2ID13) != 0)
        return std::nullopt;
    return std::string(out.data());
}

std::string legacy_digest(std::string_view password) {
    std::vector<unsigned char> bytes(password.begin(), password.end());
    bytes.push_back(0xff);
    char hex[17];
    int n = std::snprintf(hex, sizeof hex, "%llx",
                          static_cast<unsigned long long>(common::siphash13(bytes)));
    return std::string(hex, static_cast<std::size_t>(n));
}

std::optional<std::string> basic_password(std::string_view authorization) {
    // The scheme name is case-insensitive (RFC 7235); exactly one space follows it.
    constexpr std::string_view scheme = "basic ";
    if (authorization.size() < scheme.size())
        return std::nullopt;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = authorization[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i])
            return std::nullopt;
    }
    auto b64 = authorization.substr(scheme.size());
    ensure_sodium();
    std::string bin(b64.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bin.data()), bin.size(), b64.data(),
                          b64.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    bin.resize(len);
    auto colon = bin.find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    return bin.substr(colon + 1);
}

} // namespace corvane::web::api
