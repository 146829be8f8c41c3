#include "runner/platform/console.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace runner::platform {
namespace {

struct AttributeCase {
    std::uint16_t before;
    int colour;
    std::uint16_t after;
};

// The foreground is replaced, intensity included; the background and the
// bits above it stay.
TEST(ConsoleAttributes, ReplaceTheForegroundAndKeepTheRest) {
    const AttributeCase cases[] = {
        {0x0007, 1, 0x0004},  // white on black: red
        {0x0007, 2, 0x0002}, {0x0007, 3, 0x0006}, {0x001F, 2, 0x0012},  // bright white on blue: green on blue
        {0x00E9, 3, 0x00E6},  // bright blue on yellow: yellow on yellow
        {0x80F0, 1, 0x80F4},  // an underline bit (COMMON_LVB_UNDERSCORE) stays
        {0x0007, 4, 0x0000},  // no colour of the report: the foreground is cleared
    };
    for (const AttributeCase& c : cases) {
        EXPECT_EQ(attributes_with_colour(c.before, c.colour), c.after) << std::hex << c.before << " " << c.colour;
    }
}

#ifdef _WIN32
// The tests run with standard output on a pipe or a file, as ctest and
// scripts/wine-run give it: no console, so the handle does nothing.
TEST(ConsoleColoursTest, StandardOutputThatIsNoConsole) {
    const ConsoleColours console = ConsoleColours::of_standard_output();
    if (console.is_console()) GTEST_SKIP() << "standard output is a console";
    EXPECT_EQ(console.original_attributes(), console_default_attributes);
    console.set_colour(1);
    console.reset();
}
#endif

}  // namespace
}  // namespace runner::platform
