/*
 * Pins the text of both duration formatters with worked examples, then sweeps the shortest form
 * with random durations. The examples for the shortest form sit in a table that feeds one
 * parameterized test, and a failing case is named by its nanosecond count. The sweep knows no
 * expected text, so it checks properties instead: no exponent, the same double on reading back,
 * and no trailing zero in a fraction.
 */
#include "runner/text/seconds.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <string_view>

namespace runner {
namespace {

using std::chrono::nanoseconds;

TEST(FixedSeconds, RoundsToTheGivenDecimals) {
    EXPECT_EQ(fixed_seconds(nanoseconds(0), 3), "0.000");
    EXPECT_EQ(fixed_seconds(nanoseconds(512400000), 3), "0.512");
    // 1.9996 s rounds up at the third decimal, and the carry runs through to the whole seconds.
    EXPECT_EQ(fixed_seconds(nanoseconds(1999600000), 3), "2.000");
    EXPECT_EQ(fixed_seconds(nanoseconds(125000000), 2), "0.12");  // a tie on the double 0.125 rounds to even
    EXPECT_EQ(fixed_seconds(std::chrono::seconds(61), 2), "61.00");
}

struct SecondsCase {
    nanoseconds duration;
    std::string_view expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SecondsCase.
void PrintTo(const SecondsCase& c, std::ostream* os) { *os << c.duration.count() << "ns"; }

class ShortestSecondsTable : public testing::TestWithParam<SecondsCase> {};

TEST_P(ShortestSecondsTable, WritesShortestPlainDecimal) {
    EXPECT_EQ(shortest_seconds(GetParam().duration), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShortestSecondsTable,
    testing::Values(SecondsCase{nanoseconds(0), "0"}, SecondsCase{std::chrono::seconds(2), "2"},
                    SecondsCase{std::chrono::microseconds(1500), "0.0015"},
                    SecondsCase{nanoseconds(412345600), "0.4123456"}, SecondsCase{nanoseconds(512400000), "0.5124"},
                                         // Where the shortest form would use an exponent.
                    SecondsCase{nanoseconds(1), "0.000000001"}, SecondsCase{std::chrono::microseconds(10), "0.00001"},
                    SecondsCase{std::chrono::seconds(100), "100"}, SecondsCase{std::chrono::hours(1000), "3600000"},
                    SecondsCase{nanoseconds(std::numeric_limits<nanoseconds::rep>::max()), "9223372036.854776"}));

TEST(ShortestSeconds, ReadsBackToTheSameDouble) {
    // The fixed seed makes each run test the same durations, so a failure can be repeated.
    std::mt19937_64 random(7);
    for (int round = 0; round < 20000; ++round) {
        // Spread the values over every magnitude from nanoseconds to years.
        const auto scale = static_cast<std::int64_t>(1) << (round % 62);
        // The remainder is taken unsigned and stays below the scale, so the duration is never
        // negative: a scale of 1 gives only 0, and the largest, 2^61 ns, reaches about 73 years.
        const nanoseconds duration(static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(scale)));
        const std::string text = shortest_seconds(duration);
        // Reading back would not catch an exponent, because strtod accepts that notation too.
        ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), std::chrono::duration<double>(duration).count()) << text;
        // Shortest: a fraction never ends in a zero, a whole number has none.
        if (text.find('.') != std::string::npos) {
            ASSERT_NE(text.back(), '0') << text;
        }
    }
}

}  // namespace
}  // namespace runner
