#pragma once

// Pieces that the pretty and terse writers print alike. Every function writes
// its text and flushes standard output at once, and lets a write error escape
// as OutputError.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runner/report/output.hpp"
#include "runner/report/writer.hpp"

namespace runner {

// Writes `text` in one piece and flushes.
void write_plain(ReportOutput& out, std::string_view text);

// "\nrunning <n> test(s)[ (shuffle seed: <seed>)]\n".
void write_run_start(ReportOutput& out, std::size_t test_count, std::optional<std::uint64_t> shuffle_seed);

// "test <name> has been running for over 60 seconds\n".
void write_long_running(ReportOutput& out, const TestRecord& record);

// "<name>: <kind>\n", the line of one listed test.
void write_listed_test(ReportOutput& out, const TestRecord& record, std::string_view kind);

// A titled section over `tests`: the title, the block of every non-empty
// captured output (decoded with U+FFFD for invalid UTF-8), the title again
// and every name in byte order.
void write_section(ReportOutput& out, std::string_view title, std::span<const TestOutput> tests);

// The tests that passed only on a later try, by name, each with the first
// line of every failed try; nothing when there are none.
void write_flaky_section(ReportOutput& out, const RunState& state);

// "\ntest result: ok|FAILED. <counts>[; finished in <s>s]\n\n".
void write_summary(ReportOutput& out, const RunState& state, bool use_colour);

}  // namespace runner
