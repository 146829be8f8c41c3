#pragma once

// The work of one synthetic test, shared by the runner suite, the
// GoogleTest suite and the plain loop so that all three do the same.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

// BENCH_TESTS (default 10000): how many tests; BENCH_BUSY_US (default 0):
// the busy time of each, in microseconds.
inline std::size_t test_count() {
    const char* value = std::getenv("BENCH_TESTS");
    return value != nullptr ? static_cast<std::size_t>(std::strtoull(value, nullptr, 10)) : 10000;
}

inline std::chrono::microseconds busy_time() {
    const char* value = std::getenv("BENCH_BUSY_US");
    return std::chrono::microseconds(value != nullptr ? std::strtoll(value, nullptr, 10) : 0);
}

// Spins on the clock for `busy`; nothing when it is zero. The returned
// count keeps the compiler from dropping the loop.
inline unsigned long spin(std::chrono::microseconds busy) {
    unsigned long turns = 0;
    if (busy.count() <= 0) {
        return turns;
    }
    const auto until = std::chrono::steady_clock::now() + busy;
    while (std::chrono::steady_clock::now() < until) {
        ++turns;
    }
    return turns;
}

// Zero-padded so that byte order is number order, as registries need.
inline std::string test_name(std::size_t index) {
    char name[32];
    std::snprintf(name, sizeof name, "t%06zu", index);
    return name;
}

}  // namespace bench
