/*
 * Builds the text blocks that the console reports share and sends them to a ReportOutput, mostly
 * as whole strings through write_plain, which writes and flushes. Two functions go beyond it:
 * write_section streams captured outputs piece by piece under a hold and flushes at the end of the
 * block, and write_summary puts a coloured word between two plain writes. The counts, run time and
 * flaky tests come from RunState, so the caller must have filled it before the closing sections
 * are written.
 */
#include "runner/report/console_common.hpp"

#include <algorithm>
#include <vector>

#include "runner/core/settings.hpp"
#include "runner/text/seconds.hpp"
#include "runner/text/utf8.hpp"

namespace runner {

void write_plain(ReportOutput& out, std::string_view text) {
    out.write(text);
    out.flush();
}

void write_run_start(ReportOutput& out, std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) {
    // The plural depends on the count alone: 1 gives "1 test", while 0 and 14 give "tests".
    std::string line = "\nrunning " + std::to_string(test_count) + (test_count == 1 ? " test" : " tests");
    // Tests for presence, not value, so a seed of 0 is still printed.
    if (shuffle_seed) line += " (shuffle seed: " + std::to_string(*shuffle_seed) + ")";
    line += '\n';
    write_plain(out, line);
}

void write_long_running(ReportOutput& out, const TestRecord& record) {
    std::string line = "test ";
    line += record.name;
    line += " has been running for over 60 seconds\n";
    write_plain(out, line);
}

void write_listed_test(ReportOutput& out, const TestRecord& record, std::string_view kind) {
    std::string line(record.name);
    line += ": ";
    line += kind;
    line += '\n';
    write_plain(out, line);
}

void write_section(ReportOutput& out, std::string_view title, std::span<const TestOutput> tests) {
    std::string title_line = "\n";
    title_line += title;
    title_line += ":\n";
    write_plain(out, title_line);

    // Each output goes out as it stands, decoded piece by piece: a test's
    // output can be large, and no second copy of it is made here.
    if (std::any_of(tests.begin(), tests.end(), [](const TestOutput& test) { return !test.second.empty(); })) {
        const auto hold = out.hold();
        out.write("\n");
        for (const auto& [record, output] : tests) {
            if (output.empty()) continue;
            std::string header = "---- ";
            header += record.name;
            header += " stdout ----\n";
            out.write(header);
            for_each_utf8_lossy_piece(output, [&out](std::string_view piece) { out.write(piece); });
            // An output that ends in a newline gets a blank line after it here; one that does not,
            // such as an appended note, only has its last line ended.
            out.write("\n");
        }
        out.flush();
    }
    write_plain(out, title_line);

    // Sorts views of the names instead of the tests, so the blocks above keep the order of `tests`
    // and no name is copied.
    std::vector<std::string_view> names;
    names.reserve(tests.size());
    for (const auto& test : tests) names.push_back(test.first.name);
    // string_view compares through char_traits<char>, which orders bytes as
    // unsigned char, so this is byte order.
    std::sort(names.begin(), names.end());
    std::string list;
    for (const std::string_view name : names) {
        list += "    ";
        list += name;
        list += '\n';
    }
    // Without tests the section is just its title twice.
    if (!list.empty()) write_plain(out, list);
}

void write_flaky_section(ReportOutput& out, const RunState& state) {
    if (state.flaky.empty()) return;
    // `state` is const, so pointers are sorted and state.flaky keeps its order.
    std::vector<const FlakyTest*> tests;
    tests.reserve(state.flaky.size());
    for (const FlakyTest& test : state.flaky) tests.push_back(&test);
    std::sort(tests.begin(), tests.end(), [](const FlakyTest* a, const FlakyTest* b) { return a->name < b->name; });
    std::string text = state.flaky_fails
                           ? "\nflaky tests (they fail the run: " + std::string(env::flaky_fails) + " is set):\n"
                           : std::string("\nflaky tests (passed on a later try):\n");
    for (const FlakyTest* test : tests) {
        text += "    ";
        text += utf8_lossy(test->name);
        text += ": passed on try " + std::to_string(test->passed_on) + " of " + std::to_string(test->allowed) + "\n";
        for (std::size_t i = 0; i < test->failures.size(); ++i) {
            // Tries count from 1: two failures are listed as try 1 and try 2.
            text += "        try " + std::to_string(i + 1) + ": ";
            text += utf8_lossy(test->failures[i]);
            text += '\n';
        }
    }
    write_plain(out, text);
}

void write_summary(ReportOutput& out, const RunState& state, bool use_colour) {
    write_plain(out, "\ntest result: ");
    if (state.success()) {
        out.write_coloured("ok", ReportColour::Green, use_colour);
    } else {
        out.write_coloured("FAILED", ReportColour::Red, use_colour);
    }
    std::string counts = ". " + std::to_string(state.passed) + " passed; " + std::to_string(state.failed) +
                         " failed; " + std::to_string(state.ignored) + " ignored; " + std::to_string(state.measured) +
                         " measured; " + std::to_string(state.filtered_out) + " filtered out";
    // Without a run time the whole clause is left out; 1234 ms reads "1.23s".
    if (state.run_time) counts += "; finished in " + fixed_seconds(*state.run_time, 2) + "s";
    counts += "\n\n";
    write_plain(out, counts);
}

}  // namespace runner
