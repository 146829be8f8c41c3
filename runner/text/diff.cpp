#include "runner/text/diff.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "runner/text/escape.hpp"
#include "runner/text/utf8.hpp"

namespace runner {

namespace {

// The lines of `text`, each with its line end when it has one.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size() - 1) + 1;
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end);
    }
    return lines;
}

enum class Edit : char { same = ' ', removed = '-', added = '+' };

// The edits that turn `a` into `b`: the lines they share at both ends, and
// between those a longest common subsequence when the table for it is of a
// modest size, else every line of `a` removed and every line of `b` added.
std::vector<Edit> line_edits(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    std::size_t head = 0;
    while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
    std::size_t tail = 0;
    while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) {
        ++tail;
    }
    const std::size_t n = a.size() - head - tail;
    const std::size_t m = b.size() - head - tail;
    std::vector<Edit> edits(head, Edit::same);
    constexpr std::size_t table_limit = std::size_t{1} << 20;
    if (n > 0 && m > 0 && (n + 1) * (m + 1) <= table_limit) {
        // common[i][j]: the longest common subsequence of a's and b's
        // middle lines from i and j on.
        std::vector<std::uint32_t> common((n + 1) * (m + 1), 0);
        const auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return common[i * (m + 1) + j]; };
        for (std::size_t i = n; i-- > 0;) {
            for (std::size_t j = m; j-- > 0;) {
                at(i, j) = a[head + i] == b[head + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
            }
        }
        std::size_t i = 0;
        std::size_t j = 0;
        while (i < n || j < m) {
            if (i < n && j < m && a[head + i] == b[head + j]) {
                edits.push_back(Edit::same);
                ++i;
                ++j;
            } else if (i < n && (j == m || at(i + 1, j) >= at(i, j + 1))) {
                // Removals first, as diff writes them.
                edits.push_back(Edit::removed);
                ++i;
            } else {
                edits.push_back(Edit::added);
                ++j;
            }
        }
    } else {
        edits.insert(edits.end(), n, Edit::removed);
        edits.insert(edits.end(), m, Edit::added);
    }
    edits.insert(edits.end(), tail, Edit::same);
    return edits;
}

// A line of the diff: its text decoded, a carriage return or another
// control character written out (\r, \u{1b}) so that it shows.
void append_diff_line(std::string& out, Edit edit, std::string_view line) {
    out += static_cast<char>(edit);
    const bool line_end = line.ends_with('\n');
    if (line_end) line.remove_suffix(1);
    append_visible_controls(out, utf8_lossy(line));
    out += line_end ? "\n" : "\n\\ No newline at end of file\n";
}

// "start,count" of a hunk's range, as unified diffs write it.
std::string hunk_range(std::size_t first, std::size_t count) {
    const std::size_t start = count == 0 ? first : first + 1;
    return count == 1 ? std::to_string(start) : std::to_string(start) + "," + std::to_string(count);
}

}  // namespace

std::string unified_diff(std::string_view expected, std::string_view actual, std::string_view expected_label,
                         std::string_view actual_label, std::size_t limit) {
    if (expected == actual) {
        return {};
    }
    const std::vector<std::string_view> a = lines_of(expected);
    const std::vector<std::string_view> b = lines_of(actual);
    const std::vector<Edit> edits = line_edits(a, b);
    constexpr std::size_t context = 3;
    std::string out = "--- " + std::string(expected_label) + "\n+++ " + std::string(actual_label) + "\n";
    // Line numbers in a and b where each edit starts.
    std::vector<std::size_t> in_a(edits.size() + 1, 0);
    std::vector<std::size_t> in_b(edits.size() + 1, 0);
    for (std::size_t k = 0; k < edits.size(); ++k) {
        in_a[k + 1] = in_a[k] + (edits[k] != Edit::added ? 1 : 0);
        in_b[k + 1] = in_b[k] + (edits[k] != Edit::removed ? 1 : 0);
    }
    std::size_t k = 0;
    while (k < edits.size()) {
        while (k < edits.size() && edits[k] == Edit::same) ++k;
        if (k == edits.size()) break;
        // A hunk: from `context` lines before this change to `context`
        // lines after the last change that lies at most 2 * context same
        // lines after the one before it.
        const std::size_t begin = k > context ? k - context : 0;
        std::size_t end = k;
        for (;;) {
            while (end < edits.size() && edits[end] != Edit::same) ++end;
            std::size_t same = end;
            while (same < edits.size() && edits[same] == Edit::same) ++same;
            if (same == edits.size() || same - end > 2 * context) {
                end = std::min(end + context, edits.size());
                break;
            }
            end = same;
        }
        out += "@@ -" + hunk_range(in_a[begin], in_a[end] - in_a[begin]) + " +" +
               hunk_range(in_b[begin], in_b[end] - in_b[begin]) + " @@\n";
        for (std::size_t e = begin; e < end; ++e) {
            append_diff_line(out, edits[e], edits[e] == Edit::added ? b[in_b[e]] : a[in_a[e]]);
        }
        k = end;
    }
    if (out.size() > limit) {
        // Whole lines only.
        const std::size_t keep = out.rfind('\n', limit) + 1;
        const std::size_t more = out.size() - keep;
        out.resize(keep);
        out += "... and " + std::to_string(more) + " more bytes of the diff\n";
    }
    return out;
}

DiffLineCounts diff_line_counts(std::string_view before, std::string_view after) {
    DiffLineCounts counts;
    for (const Edit edit : line_edits(lines_of(before), lines_of(after))) {
        if (edit == Edit::added) ++counts.added;
        if (edit == Edit::removed) ++counts.removed;
    }
    return counts;
}

}  // namespace runner
