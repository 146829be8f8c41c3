#include "runner/text/utf8.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace runner {
namespace {

// U+FFFD, named short so that the expectations line up with their inputs.
#define BAD "\xEF\xBF\xBD"

struct Utf8Case {
    const char* what;
    std::string_view bytes;
    std::string_view text;
};

// Each maximal ill-formed subsequence becomes exactly one U+FFFD.
const Utf8Case utf8_cases[] = {
    {"empty", "", ""},
    {"ascii with controls", std::string_view("a\0b\n\x7f", 5), std::string_view("a\0b\n\x7f", 5)},
    {"two, three and four bytes", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
    {"boundaries of the code space", "\xC2\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "\xC2\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
    {"U+FFFD itself survives", BAD "x", BAD "x"},
    {"stray continuation bytes",
     "a\x80\xBF"
     "b",
     "a" BAD BAD "b"},
    {"lead bytes that never start a sequence", "\xC0\xC1\xF5\xFF", BAD BAD BAD BAD},
    {"two-byte sequence cut by the end", "a\xC3", "a" BAD},
    {"three-byte sequence cut by the end", "\xE2\x82", BAD},
    {"four-byte sequence cut by the end", "\xF0\x9F\x98", BAD},
    {"truncated sequence followed by ascii",
     "\xE2\x82"
     "A",
     BAD "A"},
    {"truncated sequence followed by a new lead", "\xF0\x9F\xE2\x82\xAC", BAD "\xE2\x82\xAC"},
    {"overlong two-byte slash", "\xC0\xAF", BAD BAD},
    {"overlong three-byte", "\xE0\x80\xAF", BAD BAD BAD},
    {"overlong four-byte", "\xF0\x80\x80\xAF", BAD BAD BAD BAD},
    {"surrogate", "\xED\xA0\x80", BAD BAD BAD},
    {"last code point before the surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", BAD BAD BAD BAD},
    {"five-byte form", "\xF8\x88\x80\x80\x80", BAD BAD BAD BAD BAD},
    // The worked example of the Unicode standard's chapter 3 (table 3-8).
    {"mixed example",
     "a\xF1\x80\x80\xE1\x80\xC2"
     "b\x80"
     "c\x80\xBF"
     "d",
     "a" BAD BAD BAD "b" BAD "c" BAD BAD "d"},
};

#undef BAD

void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.what; }

class Utf8LossyTest : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8LossyTest, ReplacesEachMaximalSubpart) {
    const Utf8Case& c = GetParam();
    EXPECT_EQ(utf8_lossy(c.bytes), c.text) << c.what;
}

// The pieces join to the same text, and none is empty.
TEST_P(Utf8LossyTest, PiecesJoinToTheDecodedText) {
    const Utf8Case& c = GetParam();
    std::string joined;
    for_each_utf8_lossy_piece(c.bytes, [&](std::string_view piece) {
        EXPECT_FALSE(piece.empty());
        joined += piece;
    });
    EXPECT_EQ(joined, c.text) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, Utf8LossyTest, testing::ValuesIn(utf8_cases));

// Well-formed runs are views into the bytes themselves: a large valid text
// is handed on without being copied.
TEST(Utf8LossyPieces, WellFormedRunsAreTheBytesThemselves) {
    const std::string bytes = std::string(100000, 'a') + "\xC3\xA9\xFF" + std::string(5, 'b');
    std::vector<std::string_view> pieces;
    for_each_utf8_lossy_piece(bytes, [&](std::string_view piece) { pieces.push_back(piece); });
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].data(), bytes.data());
    EXPECT_EQ(pieces[0].size(), 100002u);
    EXPECT_EQ(pieces[1], replacement_character);
    EXPECT_EQ(pieces[2].data(), bytes.data() + 100003);
}

TEST(Utf8Check, WellFormedUtf8) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"plain ascii", true},
        {"\xC3\xA9", true},                  // U+00E9
        {"\xE2\x82\xAC", true},              // U+20AC
        {"\xED\x9F\xBF", true},              // U+D7FF, just below the surrogates
        {"\xEE\x80\x80", true},              // U+E000, just above them
        {"\xF0\x90\x80\x80", true},          // U+10000
        {"\xF4\x8F\xBF\xBF", true},          // U+10FFFF
        {"\x80", false},                     // lone continuation byte
        {"\xC3", false},                     // truncated
        {"\xE2\x82", false},                 // truncated
        {"a\xF0\x90\x80", false},            // truncated at the end
        {"\xC0\xAF", false},                 // overlong, two bytes
        {"\xC1\xBF", false},                 // overlong, two bytes
        {"\xE0\x9F\xBF", false},             // overlong, three bytes
        {"\xF0\x8F\xBF\xBF", false},         // overlong, four bytes
        {"\xED\xA0\x80", false},             // U+D800, a surrogate
        {"\xED\xBF\xBF", false},             // U+DFFF, a surrogate
        {"\xF4\x90\x80\x80", false},         // U+110000
        {"\xF5\x80\x80\x80", false},         // lead byte beyond the range
        {"\xFF", false},
        {"\xE2\x28\xA1", false},             // bad continuation byte
        {"\xF0\x90\x28\x80", false},         // bad third byte
    };
    for (const auto& [bytes, valid] : cases) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        EXPECT_EQ(is_well_formed_utf8(bytes), valid);
    }
}

// A cut moved to a sequence start splits no character, and never moves
// more than three bytes back, however many stray continuation bytes there
// are.
TEST(Utf8Cut, MovesBackToTheStartOfTheSequence) {
    const std::string_view text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, é, €, 😀
    const std::size_t starts[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 10};
    for (std::size_t index = 0; index < std::size(starts); ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(utf8_sequence_start(text, index), starts[index]);
    }
    EXPECT_EQ(utf8_sequence_start("x\x80\x80\x80\x80\x80", 5), 2u);
}

}  // namespace
// A cut at a byte budget keeps whole characters: text that fits comes back
// whole, and a cut inside a sequence, or inside a run of stray continuation
// bytes however long, goes back to the byte that starts it.
TEST(Utf8Cut, KeepsWholeCharactersWithinTheBudget) {
    const std::string_view text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, é, €, 😀
    const struct {
        std::string_view text;
        std::size_t budget;
        std::string_view kept;
    } cases[] = {
        {text, 0, ""},
        {text, 1, "a"},
        {text, 2, "a"},
        {text, 3, "a\xC3\xA9"},
        {text, 5, "a\xC3\xA9"},
        {text, 9, "a\xC3\xA9\xE2\x82\xAC"},
        {text, 10, text},
        {text, 11, text},
        {"", 0, ""},
        {"x\x80\x80\x80\x80\x80y", 5, ""},  // past three bytes back, unlike utf8_sequence_start
        {"x\x80\x80\x80\x80\x80y", 6, "x\x80\x80\x80\x80\x80"},
        {"\x80\x80\x80", 2, ""},
        {"\xC3\xC3\xC3", 2, "\xC3\xC3"},  // lead bytes without their continuation are cut like any other
        {"ab\xE2\x82", 3, "ab"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(testing::PrintToString(row.text) + " at " + std::to_string(row.budget));
        EXPECT_EQ(utf8_cut(row.text, row.budget), row.kept);
    }
}

TEST(Utf8Cut, FirstCharacterTakesEveryContinuationByteAfterIt) {
    const struct {
        std::string_view text;
        std::string_view first;
    } cases[] = {
        {"", ""},
        {"ab", "a"},
        {"\xC3\xA9x", "\xC3\xA9"},
        {"\xF0\x9F\x98\x80\xC3\xA9", "\xF0\x9F\x98\x80"},
        {"\x80\x80\x80\x80\x80y", "\x80\x80\x80\x80\x80"},
        {"\xC3", "\xC3"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(testing::PrintToString(row.text));
        EXPECT_EQ(utf8_first_character(row.text), row.first);
    }
}

}  // namespace runner
