// The synthetic tests' work in a plain loop, with nothing around it.

#include <cstdio>

#include "bench/synthetic_work.hpp"

int main() {
    const auto busy = bench::busy_time();
    const std::size_t count = bench::test_count();
    std::size_t passed = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = bench::test_name(i);
        if (bench::spin(busy) + 1 > 0 && !name.empty()) {
            ++passed;
        }
    }
    std::printf("%zu passed\n", passed);
}
