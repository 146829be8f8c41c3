#include "runner/text/siphash.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace runner {
namespace {

// The message 00 01 02 .. (length-1), wrapping past ff.
std::vector<std::uint8_t> counting_bytes(std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i);
    return bytes;
}

struct Vector {
    std::size_t length;
    std::uint64_t hash;
};

// The published SipHash-2-4 reference vectors: key 00 01 .. 0f, message
// 00 01 .. (length-1). The lengths cover the empty message, a partial last
// word, one and two whole words, and the longest vector.
TEST(SipHash, SipHash24ReferenceVectors) {
    const std::uint64_t k0 = 0x0706050403020100ULL;
    const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
    const Vector vectors[] = {
        {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {2, 0x0d6c8009d9a94f5aULL},
        {3, 0x85676696d7fb7e2dULL},  {4, 0xcf2794e0277187b7ULL},  {7, 0xab0200f58b01d137ULL},
        {8, 0x93f5f5799a932462ULL},  {9, 0x9e0082df0ba9e4b0ULL},  {15, 0xa129ca6149be45e5ULL},
        {16, 0x3f2acc7f57c29bdbULL}, {63, 0x958a324ceb064572ULL},
    };
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.length);
        EXPECT_EQ(siphash24(counting_bytes(v.length), k0, k1), v.hash);
    }
}

// SipHash-1-3 under the all-zero key. The values come from an independent
// implementation; the one for the empty message from a separate
// transcription of the algorithm that agrees with that implementation on
// every length from 1 to 69 bytes.
TEST(SipHash, SipHash13ZeroKey) {
    const Vector vectors[] = {
        {0, 0xd1fba762150c532cULL},
        {1, 0x68a914128e01e473ULL},
        {7, 0x2f098ab0c751325aULL},
        {8, 0xead411e67ebe2eeaULL},
        {9, 0x75927f9d95124362ULL},
        {15, 0xf30eb725bb91c9eaULL},
        {16, 0x8972188433a5c5b7ULL},
        {63, 0x385d3e39e5f37359ULL},
        // The length byte of the last word holds the length modulo 256.
        {300, 0x4a3ee92cf03a1ab4ULL},
    };
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.length);
        EXPECT_EQ(siphash13(counting_bytes(v.length)), v.hash);
    }
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(siphash13(abc), 0xc03bc3a0042630f2ULL);
}

TEST(SipHash, KeyAndRoundCountsMatter) {
    const auto message = counting_bytes(15);
    EXPECT_NE(siphash13(message), siphash24(message));
    EXPECT_NE(siphash13(message, 1, 0), siphash13(message));
    EXPECT_NE(siphash13(message, 0, 1), siphash13(message));
}

}  // namespace
}  // namespace runner
