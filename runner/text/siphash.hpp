#pragma once

#include <cstdint>
#include <span>

namespace runner {

// SipHash-1-3 (one compression round, three finalization rounds) of `data`
// under the 128-bit key (k0, k1), k0 being the key's first eight bytes read
// little-endian.
std::uint64_t siphash13(std::span<const std::uint8_t> data, std::uint64_t k0 = 0, std::uint64_t k1 = 0);
// SipHash-2-4, the same construction with the reference round counts.
std::uint64_t siphash24(std::span<const std::uint8_t> data, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

}  // namespace runner
