#pragma once
// SipHash-1-3 with a 64-bit result, as written by earlier versions of the console password.

#include <cstdint>
#include <span>

namespace corvane::common {

// SipHash-1-3 of `data` under the 128-bit key (k0, k1).
std::uint64_t siphash13(std::span<const unsigned char> data, std::uint64_t k0 = 0,
                        std::uint64_t k1 = 0);

} // namespace corvane::common
