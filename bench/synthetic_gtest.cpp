// The synthetic tests in GoogleTest: BENCH_TESTS tests, each one passing
// check after BENCH_BUSY_US of busy work, run serially.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bench/synthetic_work.hpp"

namespace {

std::chrono::microseconds busy;

class OneTest : public testing::Test {
public:
    void TestBody() override {
        const unsigned long turns = bench::spin(busy);
        EXPECT_TRUE(turns + 1 > 0);
    }
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    busy = bench::busy_time();
    const std::size_t count = bench::test_count();
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = bench::test_name(i);
        testing::RegisterTest("Synthetic", name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                              // GoogleTest takes ownership of the test the factory makes.
                              []() -> testing::Test* { return std::make_unique<OneTest>().release(); });
    }
    return RUN_ALL_TESTS();
}
