#pragma once

// Test helpers for the JSON and JUnit writers and their end-to-end checks:
// a memory-backed output stream, a stand-in for the run loop's calls, and
// xmllint as the judge of well-formed XML.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "runner/platform/file.hpp"
#include "runner/platform/process.hpp"
#include "runner/report/writer.hpp"
#include "runner/testing/records.hpp"

namespace runner::test_support {

using platform::MemoryStream;

// The lines of `text`, each without its line feed; a last line without a
// line feed is kept as it is.
inline std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// One test as the run loop would deliver it.
struct Step {
    const TestRecord* record = nullptr;
    RunResult result;
    std::optional<std::chrono::nanoseconds> time;
    std::string output;
    bool long_running = false;  // report_long_running between start and result
    FailureDetails details{};   // report_failure_details before the result, unless empty
};

struct RunShape {
    bool show_output = false;
    std::size_t filtered_out = 0;
    std::optional<std::uint64_t> shuffle_seed;
    std::optional<std::chrono::nanoseconds> run_time;
};

struct DriveResult {
    RunState state;
    bool success = false;
};

// Calls `writer` in the run loop's order for a single-worker run of
// `steps`, keeping the counters and lists the way the run loop does:
// updated right after each report_result.
inline DriveResult drive_run(ReportWriter& writer, std::span<const Step> steps, const RunShape& shape) {
    DriveResult run;
    RunState& state = run.state;
    state.total = steps.size();
    state.filtered_out = shape.filtered_out;
    state.show_output = shape.show_output;
    writer.report_run_start(steps.size(), shape.shuffle_seed);
    for (const Step& step : steps) {
        writer.report_test_start(*step.record);
        if (step.long_running) writer.report_long_running(*step.record);
        if (!step.details.empty()) writer.report_failure_details(*step.record, step.details);
        writer.report_result(*step.record, step.result, step.time, step.output, state);
        switch (step.result.kind) {
            case RunResult::Kind::Passed:
                ++state.passed;
                state.successes.emplace_back(*step.record, step.output);
                break;
            case RunResult::Kind::Ignored:
                ++state.ignored;
                state.ignores.emplace_back(*step.record, step.output);
                break;
            case RunResult::Kind::Failed:
                ++state.failed;
                state.failures.emplace_back(*step.record, step.output);
                break;
            case RunResult::Kind::FailedWithMessage:
                ++state.failed;
                state.failures.emplace_back(*step.record, step.output + "note: " + step.result.message.value_or(""));
                break;
            case RunResult::Kind::TimeLimitExceeded:
                ++state.failed;
                state.time_failures.emplace_back(*step.record, step.output);
                break;
        }
    }
    state.run_time = shape.run_time;
    run.success = writer.report_run_end(state);
    return run;
}

namespace records {
inline constexpr TestRecord passes = make_record("passes", 10);
inline constexpr TestRecord passes_quietly = make_record("passes_quietly", 20);
inline constexpr TestRecord fails = make_record("fails", 30);
inline constexpr TestRecord fails_silently = make_record("fails_silently", 40);
inline constexpr TestRecord fails_with_message = make_record("fails_with_message", 50);
inline constexpr TestRecord skipped = make_record("skipped", 60);
inline constexpr TestRecord too_slow = make_record("too_slow", 70);
}  // namespace records

// What a failed check writes: it opens and closes with a line feed.
inline constexpr std::string_view panic_report = "\nthread 'fails' (7) panicked at tests/x.cpp:3:5:\nboom\n";

// A run of one test of every kind of result, with and without output; the
// last one is reported as long-running first. Without `timed` no result
// carries a run time, as when time reporting is off.
inline std::vector<Step> every_result(bool timed, std::optional<std::string> ignore_message = std::nullopt) {
    using namespace std::chrono_literals;
    const auto t = [timed](std::chrono::nanoseconds d) { return timed ? std::optional(d) : std::nullopt; };
    return {
        {&records::passes, RunResult::passed(), t(1500us), "hello\n"},
        {&records::passes_quietly, RunResult::passed(), t(2s), ""},
        {&records::fails, RunResult::failed(), t(412345600ns), std::string(panic_report)},
        {&records::fails_silently, RunResult::failed(), t(0ns), ""},
        {&records::fails_with_message, RunResult::failed_with_message("panicked after reporting success"), t(30ms),
         "out"},
        {&records::skipped, RunResult::ignored(std::move(ignore_message)), std::nullopt, ""},
        {&records::too_slow, RunResult::time_limit_exceeded(), t(1200ms), "slow output", /*long_running=*/true},
    };
}

inline std::string bytes_text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Runs xmllint with `args`, feeding `document` to its standard input.
inline platform::ChildOutput xmllint(std::vector<std::string> args, std::string document) {
    platform::ChildCommand command;
    command.program = "xmllint";
    command.args = std::move(args);
    command.input = std::move(document);
    auto outcome = platform::run_to_completion(command);
    if (!outcome) throw std::system_error(outcome.error(), "xmllint");
    return std::move(outcome).value();
}

// The string value of `expression` over `document`, as xmllint evaluates it
// (it ends its answer with a line feed of its own, which is removed).
inline std::string xpath_string(const std::string& document, const std::string& expression) {
    const platform::ChildOutput result = xmllint({"--xpath", "string(" + expression + ")", "-"}, document);
    std::string value = bytes_text(result.out);
    if (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
}

}  // namespace runner::test_support
