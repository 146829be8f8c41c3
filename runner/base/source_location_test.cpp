#include "runner/base/source_location.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "runner/testing/call_place.hpp"

namespace runner {
namespace {

using test_support::calls_placed_at_expression_start;

// Learns where it was called from, as a check does.
SourceLocation called_from(SourceLocation where = SourceLocation::current()) { return where; }

// Hands its own caller's place on, as the suite's helpers do.
SourceLocation handed_on(SourceLocation where = SourceLocation::current()) { return called_from(where); }

struct Chain {
    const Chain& next() const { return *this; }
    SourceLocation last(SourceLocation where = SourceLocation::current()) const { return where; }
};

// Usable where a constant is needed.
static_assert(SourceLocation::current().line() == __LINE__);

TEST(SourceLocationTest, IsTheCallersPlace) {
    const std::uint_least32_t line = __LINE__ + 1;
    const SourceLocation place = called_from();
    // Relative to the project root, as the build maps the prefix away.
    EXPECT_STREQ(place.file_name(), "runner/base/source_location_test.cpp");
    EXPECT_EQ(place.line(), line);
    // The call's name starts at column 34, its parenthesis stands at 45.
    EXPECT_EQ(place.column(), calls_placed_at_expression_start ? 34u : 45u);
}

TEST(SourceLocationTest, HandedOnItStaysTheOutermostCallersPlace) {
    const std::uint_least32_t line = __LINE__ + 1;
    const SourceLocation place = handed_on();
    EXPECT_STREQ(place.file_name(), "runner/base/source_location_test.cpp");
    EXPECT_EQ(place.line(), line);
    EXPECT_EQ(place.column(), calls_placed_at_expression_start ? 34u : 43u);
}

// A call that spans lines: g++ places it at the parenthesis of `last`, two
// lines down; clang at the start of the whole expression, `Chain`.
TEST(SourceLocationTest, CallOverSeveralLines) {
    const std::uint_least32_t first = __LINE__ + 2;
    // clang-format off
    const SourceLocation place = Chain{}
                                     .next()
                                     .last();
    // clang-format on
    if (calls_placed_at_expression_start) {
        EXPECT_EQ(place.line(), first);
        EXPECT_EQ(place.column(), 34u);
    } else {
        EXPECT_EQ(place.line(), first + 2);
        EXPECT_EQ(place.column(), 43u);
    }
}

}  // namespace
}  // namespace runner
