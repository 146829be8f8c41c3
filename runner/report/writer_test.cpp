#include "runner/report/writer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// A message whose first line is a whole stream is cut, at a character's
// start, and says so.
TEST(FailureDetails, FirstLineIsBounded) {
    using runner::FailureDetails;
    EXPECT_EQ(FailureDetails::first_line_of(""), "");
    EXPECT_EQ(FailureDetails::first_line_of("one\ntwo"), "one");
    EXPECT_EQ(FailureDetails::first_line_of("\nafter"), "");
    const std::string whole(FailureDetails::first_line_limit, 'x');
    EXPECT_EQ(FailureDetails::first_line_of(whole + "\nmore"), whole);
    // A three-byte character across the limit is left out whole.
    const std::string line = std::string(FailureDetails::first_line_limit - 1, 'x') + "\xe2\x9c\x93 and more";
    EXPECT_EQ(FailureDetails::first_line_of(line), std::string(FailureDetails::first_line_limit - 1, 'x') + " [...]");
}

}  // namespace
