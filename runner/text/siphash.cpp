/*
 * Computes SipHash with the round counts as template parameters, so both public functions share
 * one implementation. The key is mixed into four state words, the message is absorbed in 8-byte
 * words, and a closing word carries the leftover bytes and the length. Further rounds then stir
 * the state before it is folded into 64 bits. The order of the steps is part of the algorithm, so
 * rearranging them changes the hashes.
 */
#include "runner/text/siphash.hpp"

#include <bit>
#include <cstddef>

namespace runner {

namespace {

// Builds the value from the highest byte down, so the result does not depend on the host's byte
// order or on alignment. Eight bytes must be readable at `p`.
std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

struct SipState {
    std::uint64_t v0, v1, v2, v3;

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

    template <int Rounds>
    void compress(std::uint64_t m) {
        v3 ^= m;
        for (int i = 0; i < Rounds; ++i) round();
        v0 ^= m;
    }
};

// SipHash-c-d: `CompressionRounds` rounds per 8-byte word, `FinalRounds`
// rounds at the end.
template <int CompressionRounds, int FinalRounds>
std::uint64_t siphash(std::span<const std::uint8_t> data, std::uint64_t k0, std::uint64_t k1) {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    // Rounds down to a multiple of 8: 15 bytes give 8 and leave 7 for the last word, while 16
    // leave none.
    const std::size_t whole = data.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) s.compress<CompressionRounds>(load_le64(data.data() + i));

    // The last word carries the message length (mod 256) in its top byte
    // above the 0..7 trailing bytes.
    std::uint64_t last = static_cast<std::uint64_t>(data.size()) << 56;
    // At most seven bytes remain, so the largest shift is 48 and the length byte stays untouched.
    for (std::size_t i = whole; i < data.size(); ++i) last |= static_cast<std::uint64_t>(data[i]) << (8 * (i - whole));
    s.compress<CompressionRounds>(last);

    s.v2 ^= 0xff;
    for (int i = 0; i < FinalRounds; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

std::uint64_t siphash13(std::span<const std::uint8_t> data, std::uint64_t k0, std::uint64_t k1) {
    return siphash<1, 3>(data, k0, k1);
}

std::uint64_t siphash24(std::span<const std::uint8_t> data, std::uint64_t k0, std::uint64_t k1) {
    return siphash<2, 4>(data, k0, k1);
}

}  // namespace runner
