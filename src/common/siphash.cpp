/*
 * Computes SipHash-1-3 over a byte span. The four state words are seeded from the key, and each
 * full 8-byte little-endian word goes through one round. A last word carries the leftover bytes
 * and the length's low byte. Finalisation marks v2, runs three rounds and folds the four words
 * together with XOR.
 */
#include "common/siphash.hpp"

#include <bit>

namespace corvane::common {
namespace {

struct State {
    std::uint64_t v0, v1, v2, v3;

    // Adds, rotates and XORs across all four words with fixed rotation counts. A call is one
    // compression or finalisation round.
    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    // One compression round per message word: the "1" of SipHash-1-3.
    void absorb(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

// Builds the word byte by byte in little-endian order whatever the host's byte order. Example:
// bytes 01 02 give 0x0201, and n = 0 gives 0.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < n; ++i)
        m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return m;
}

} // namespace

std::uint64_t siphash13(std::span<const unsigned char> data, std::uint64_t k0, std::uint64_t k1) {
    // The key is XORed into four fixed constants.
    State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
            k1 ^ 0x7465646279746573ULL};
    // Example: 11 bytes give full = 8, so one word is absorbed in the loop. The last word then
    // holds bytes 8 to 10 plus 11 << 56 in its top byte.
    const std::size_t full = data.size() / 8 * 8;
    for (std::size_t i = 0; i < full; i += 8)
        s.absorb(load_le(data.data() + i, 8));
    // Last word: the remaining bytes, with the length's low byte on top.
    std::uint64_t last = load_le(data.data() + full, data.size() - full) |
                         (static_cast<std::uint64_t>(data.size() & 0xff) << 56);
    s.absorb(last);
    // XORing 0xff into v2 starts finalisation. The three rounds after it are the "3" of
    // SipHash-1-3.
    s.v2 ^= 0xff;
    for (int i = 0; i < 3; ++i)
        s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

} // namespace corvane::common
