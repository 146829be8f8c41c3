#include "runner/text/utc_time.hpp"

#include <gtest/gtest.h>

namespace runner {
namespace {

using namespace std::chrono;

TEST(UtcTimestamp, WritesWholeSecondsOfUtc) {
    EXPECT_EQ(utc_timestamp(system_clock::time_point{}), "1970-01-01T00:00:00Z");
    EXPECT_EQ(utc_timestamp(sys_days{2026y / May / 10} + 14h + 3min + 9s + 999ms), "2026-05-10T14:03:09Z");
    EXPECT_EQ(utc_timestamp(sys_days{2024y / February / 29} + 23h + 59min + 59s), "2024-02-29T23:59:59Z");
    // Before the epoch the fraction still goes towards the past.
    EXPECT_EQ(utc_timestamp(system_clock::time_point{} - 1ms), "1969-12-31T23:59:59Z");
}

}  // namespace
}  // namespace runner
