/*
 * Exercises Expected and ScopeGuard as a caller would. An Expected is built from a plain value or
 * through `unexpected`, then asked for its state before its value or error is read. ScopeGuard is
 * judged by a counter that its action raises, so a missing or doubled run shows as a wrong number.
 */
#include "runner/base/expected.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <system_error>

#include "runner/base/scope_guard.hpp"

namespace runner {
namespace {

Expected<int, std::error_code> parse_digit(char c) {
    if (c < '0' || c > '9') return unexpected(std::make_error_code(std::errc::invalid_argument));
    return c - '0';
}

TEST(ExpectedTest, HoldsTheValueOrTheError) {
    const auto seven = parse_digit('7');
    ASSERT_TRUE(seven.has_value());
    EXPECT_EQ(*seven, 7);
    EXPECT_EQ(seven.value_or(-1), 7);

    const auto bad = parse_digit('x');
    ASSERT_FALSE(bad);
    // An error_code equals an errc through std::error_condition, so the test names the portable
    // condition and not a platform's number.
    EXPECT_EQ(bad.error(), std::errc::invalid_argument);
    EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(ExpectedTest, MovesAMoveOnlyValueOut) {
    Expected<std::unique_ptr<int>, std::string> held = std::make_unique<int>(3);
    // A unique_ptr can't be copied, so value() is called on an rvalue to move it out.
    const std::unique_ptr<int> taken = std::move(held).value();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(*taken, 3);
}

TEST(ExpectedTest, AnErrorOfTheValueTypeStaysAnError) {
    // Both sides are strings: only `unexpected` makes the error.
    const Expected<std::string, std::string> value = std::string("text");
    const Expected<std::string, std::string> error = unexpected(std::string("why"));
    EXPECT_EQ(value.value(), "text");
    ASSERT_FALSE(error.has_value());
    EXPECT_EQ(error.error(), "why");
}

TEST(ExpectedTest, VoidHoldsOnlySuccessOrError) {
    const Expected<void, std::error_code> ok;
    const Expected<void, std::error_code> failed = unexpected(std::make_error_code(std::errc::io_error));
    EXPECT_TRUE(ok.has_value());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), std::errc::io_error);
}

TEST(ScopeGuardTest, RunsOnEveryExitUnlessDismissed) {
    int runs = 0;
    {
        ScopeGuard guard([&] { ++runs; });
    }
    EXPECT_EQ(runs, 1);
    {
        ScopeGuard guard([&] { ++runs; });
        guard.dismiss();
    }
    EXPECT_EQ(runs, 1);
    try {
        // Takes the count from 1 to 2 during unwinding, which C++ guarantees only for an exception
        // that is caught.
        ScopeGuard guard([&] { ++runs; });
        throw std::runtime_error("leaving");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace runner
