#pragma once

// Line diffs of two texts: a unified diff for a person to read, bounded in
// size, and the count of lines a diff adds and removes.

#include <cstddef>
#include <string>
#include <string_view>

namespace runner {

// A unified diff, by lines, of `expected` (labelled `expected_label`) to
// `actual` (labelled `actual_label`), with three lines of context, at most
// `limit` bytes of it (whole lines) and then a line saying how many more
// bytes there were. Each line is decoded as UTF-8 (utf8_lossy) with its
// control characters written out (visible_controls); a last line without a
// line end is followed by "\ No newline at end of file". Empty when the two
// are equal. Between the lines both texts share at their starts and ends,
// the diff is a longest common subsequence when its table stays below a
// million cells, else every line of the one removed and every line of the
// other added.
std::string unified_diff(std::string_view expected, std::string_view actual, std::string_view expected_label,
                         std::string_view actual_label, std::size_t limit);

// How many lines the diff of `before` to `after` (as unified_diff finds it)
// adds and removes.
struct DiffLineCounts {
    std::size_t added = 0;
    std::size_t removed = 0;
};
DiffLineCounts diff_line_counts(std::string_view before, std::string_view after);

}  // namespace runner
