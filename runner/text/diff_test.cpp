/*
 * Pins the exact text of unified_diff and the totals of diff_line_counts. Tables compare small
 * inputs with whole expected results, while the larger cases build numbered lines, replace a few,
 * and look for the hunk headers those positions imply. They also check where two hunks join and
 * how the byte limit cuts a diff.
 */
#include "runner/text/diff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace runner {
namespace {

// Callers number from 1, so the default `changed` of 0 matches no line.
std::string numbered(int first, int last, int changed = 0) {
    std::string text;
    for (int i = first; i <= last; ++i) {
        text += (i == changed ? "changed " : "line ") + std::to_string(i) + "\n";
    }
    return text;
}

TEST(UnifiedDiff, ShowsChangedLinesWithTheirContext) {
    const struct {
        const char* what;
        std::string expected;
        std::string actual;
        // A range of one line drops its count and an empty range names the line before it, so
        // adding one line to empty text gives -0,0 +1.
        std::string diff;  // after the two label lines
    } rows[] = {
        {"equal", "a\n", "a\n", ""},
        {"an extra line against an empty golden file", "", "0 agents\n", "@@ -0,0 +1 @@\n+0 agents\n"},
        {"a missing line", "a\nb\n", "a\n", "@@ -1,2 +1 @@\n a\n-b\n"},
        {"a carriage return shows", "a\n", "a\r\n", "@@ -1 +1 @@\n-a\n+a\\r\n"},
        {"other controls show", "a\n",
         "a\x1b[0m\xC2\x9B"
         "2J\n",
         "@@ -1 +1 @@\n-a\n+a\\u{1b}[0m\\u{9b}2J\n"},
        {"no line end at the end", "a\n", "a", "@@ -1 +1 @@\n-a\n+a\n\\ No newline at end of file\n"},
        {"three lines of context", numbered(1, 10), numbered(1, 10, 5),
         "@@ -2,7 +2,7 @@\n line 2\n line 3\n line 4\n-line 5\n+changed 5\n line 6\n line 7\n line 8\n"},
        {"an inserted line between kept ones", "a\nb\nc\n", "a\nx\nb\nc\n", "@@ -1,3 +1,4 @@\n a\n+x\n b\n c\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string diff = unified_diff(row.expected, row.actual, "golden", "output", 1 << 20);
        // Equal texts give an empty result, without even the label lines.
        EXPECT_EQ(diff, row.diff.empty() ? "" : "--- golden\n+++ output\n" + row.diff);
    }
}

TEST(UnifiedDiff, SplitsHunksOnlyWhereTheContextsDoNotMeet) {
    // Changes at lines 2 and 9 have six lines between them: one hunk.
    std::string close = numbered(1, 12);
    // Replacing all 7 bytes, line feed included, keeps the line count and so the later line
    // numbers.
    close.replace(close.find("line 2\n"), 7, "two\n");
    close.replace(close.find("line 9\n"), 7, "nine\n");
    const std::string one = unified_diff(numbered(1, 12), close, "g", "o", 1 << 20);
    EXPECT_TRUE(one.starts_with("--- g\n+++ o\n@@ -1,12 +1,12 @@\n line 1\n-line 2\n+two\n")) << one;
    // Searching from 20 skips the first header, whose preceding line feed is at offset 11.
    EXPECT_EQ(one.find("\n@@", 20), std::string::npos) << one;
    // At lines 2 and 10, seven lines apart: two hunks.
    std::string far = numbered(1, 13);
    far.replace(far.find("line 2\n"), 7, "two\n");
    far.replace(far.find("line 10\n"), 8, "ten\n");
    const std::string two = unified_diff(numbered(1, 13), far, "g", "o", 1 << 20);
    EXPECT_NE(two.find("@@ -1,5 +1,5 @@\n"), std::string::npos) << two;
    EXPECT_NE(two.find("@@ -7,7 +7,7 @@\n"), std::string::npos) << two;
}

TEST(UnifiedDiff, IsBoundedToWholeLines) {
    const std::string diff = unified_diff("", numbered(1, 5000), "g", "o", 1000);
    // The closing note comes on top of the 1000 bytes, hence the margin.
    EXPECT_LE(diff.size(), 1100u);
    const std::size_t tail = diff.rfind("... and ");
    ASSERT_NE(tail, std::string::npos) << diff;
    EXPECT_EQ(diff[tail - 1], '\n');
    EXPECT_TRUE(diff.ends_with(" more bytes of the diff\n")) << diff;
    // A very long output against a golden file still diffs at once.
    const std::string large = unified_diff(numbered(1, 3000), numbered(1, 400000), "g", "o", 8192);
    // The first 3000 lines match, so no table is built: 3 context lines and 397000 added ones make
    // 397003.
    EXPECT_TRUE(large.starts_with("--- g\n+++ o\n@@ -2998,3 +2998,397003 @@\n line 2998\n")) << large.substr(0, 200);
}

// The counts follow the diff's own edits: a changed line is one removed and
// one added, and lines that only moved are counted as the diff finds them.
TEST(DiffLineCounts, CountTheEditsOfTheDiff) {
    const struct {
        const char* what;
        std::string_view before;
        std::string_view after;
        // In the moved-line row, b and c stay common, so a costs one removal and one addition.
        std::size_t added;
        std::size_t removed;
    } rows[] = {
        {"equal", "a\nb\n", "a\nb\n", 0, 0},
        {"both empty", "", "", 0, 0},
        {"a changed line", "a\nb\nc\n", "a\nx\nc\n", 1, 1},
        {"a last line without its line end", "a\n", "a", 1, 1},
        {"one line moved to the end", "a\nb\nc\n", "b\nc\na\n", 1, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const DiffLineCounts counts = diff_line_counts(row.before, row.after);
        EXPECT_EQ(counts.added, row.added);
        EXPECT_EQ(counts.removed, row.removed);
    }
}

}  // namespace
}  // namespace runner
