#pragma once
// The console password's pure parts, apart from the handlers in api.hpp: the stored forms,
// verification, and the Basic credentials of the guarded routes.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::web::api {

enum class CredentialForm { None, HashRecord, Digest, Plain };

// Which form a stored `admin_password` text has: empty, a hash record this service can verify,
// the 16-byte digest of earlier versions, or the password itself in clear.
CredentialForm credential_form(std::string_view stored);

// True when `candidate` (used as received, not trimmed) unlocks `stored`. An empty `stored`
// means no password is set and lets everything through.
bool verify_credential(std::string_view candidate, std::string_view stored);

// A fresh Argon2id hash record of `password`, with a new random salt. Empty when hashing failed
// (out of memory).
std::optional<std::string> hash_password(std::string_view password);

// The earlier digest form: SipHash-1-3 (zero key) of the bytes followed by 0xFF, lowercase hex
// without leading zeros.
std::string legacy_digest(std::string_view password);

// The password of an `authorization` header value in the Basic scheme: "Basic", one space, the
// standard Base64 of user-id ":" password. The user-id is dropped; the password is everything
// after the first colon. Empty for another scheme, bad Base64 or a missing colon.
std::optional<std::string> basic_password(std::string_view authorization);

} // namespace corvane::web::api
