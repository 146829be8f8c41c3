/*
 * Writes one console line per test, such as "test a ... ok", and the sections and summary that
 * close a run. A line is put together from up to three events: the start may write the prefix,
 * report_tries may leave its counts in tries_, and report_result adds the word, the tries and the
 * time. This works without a lock because report_tries comes right before the same test's
 * report_result, under the run lock. Outputs aren't collected here; the end of the run reads them
 * from RunState.
 */
#include "runner/report/pretty_writer.hpp"

#include <string>
#include <utility>

#include "runner/report/console_common.hpp"
#include "runner/text/seconds.hpp"

namespace runner {

namespace {

// The view points at a string literal, so it stays valid after result_word returns.
struct ResultWord {
    std::string_view word;
    ReportColour colour;
};

ResultWord result_word(RunResult::Kind kind) {
    switch (kind) {
        case RunResult::Kind::Passed: return {"ok", ReportColour::Green};
        case RunResult::Kind::Failed:
        case RunResult::Kind::FailedWithMessage: return {"FAILED", ReportColour::Red};
        // The ignore message goes to the machine-readable reports only.
        case RunResult::Kind::Ignored: return {"ignored", ReportColour::Yellow};
        case RunResult::Kind::TimeLimitExceeded: return {"FAILED (time limit exceeded)", ReportColour::Red};
    }
    // Reached only by a value outside the enumerators, which then reads as a failure rather than a
    // pass.
    return {"FAILED", ReportColour::Red};
}

std::string test_prefix(const TestRecord& record) {
    std::string prefix = "test ";
    prefix += record.name;
    prefix += " ... ";
    return prefix;
}

}  // namespace

PrettyWriter::PrettyWriter(ReportOutput& out, const WriterConfig& config) : out_(out), config_(config) {}

void PrettyWriter::report_listed_test(const TestRecord& record, std::string_view kind) {
    write_listed_test(out_, record, kind);
}

void PrettyWriter::report_listing_end(const ListState& state) {
    // Zero takes the plural too: one test and no benchmarks give "1 test, 0 benchmarks".
    const auto counted = [](std::size_t count, std::string_view word) {
        std::string text = std::to_string(count) + " ";
        text += word;
        if (count != 1) text += 's';
        return text;
    };
    // The blank line sets the totals apart from the listed names, so an empty listing goes without
    // it.
    std::string line = state.tests != 0 || state.benchmarks != 0 ? "\n" : "";
    line += counted(state.tests, "test") + ", " + counted(state.benchmarks, "benchmark") + "\n";
    write_plain(out_, line);
}

void PrettyWriter::report_run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) {
    write_run_start(out_, test_count, shuffle_seed);
}

void PrettyWriter::report_test_start(const TestRecord& record) {
    // With one worker the prefix stands alone while the test runs, so that a
    // test printing with capture off lands between its name and its result.
    if (!config_.multi_threaded) write_plain(out_, test_prefix(record));
}

void PrettyWriter::report_long_running(const TestRecord& record) { write_long_running(out_, record); }

void PrettyWriter::report_tries(const TestRecord&, const TestTries& tries) {
    // A test that needed one try leaves tries_ empty, and its line gets no note about tries.
    if (tries.made > 1) tries_ = std::pair(tries.made, tries.allowed);
}

void PrettyWriter::report_result(const TestRecord& record, const RunResult& result,
                                 std::optional<std::chrono::nanoseconds> exec_time, std::string_view, const RunState&) {
    // With several workers other results arrive between a test's start and
    // its end, so the prefix waits until it can share the result's line.
    // The line goes out in one write.
    ColouredText line;
    if (config_.multi_threaded) line.plain(test_prefix(record));
    const ResultWord word = result_word(result.kind);
    line.coloured(word.word, word.colour);
    // Taking the counts also clears them; otherwise the next test's line would repeat them.
    if (const auto tries = std::exchange(tries_, std::nullopt)) {
        const std::string made = std::to_string(tries->first);
        const std::string allowed = std::to_string(tries->second);
        if (result.kind == RunResult::Kind::Passed) {
            // With 2 tries made of 3 allowed, the line reads "ok (flaky: passed on try 2 of 3)".
            line.coloured(" (flaky: passed on try " + made + " of " + allowed + ")", ReportColour::Yellow);
        } else {
            // Delivered failures have used every try.
            line.plain(" (all " + made + " tries)");
        }
    }
    if (config_.time_options && exec_time) add_time_suffix(line, record, *exec_time);
    line.plain("\n");
    out_.write_text(line, config_.use_colour);
}

// Needs config_.time_options to be set, which report_result checks first. Both limits are
// inclusive and the critical one is tested first: with limits of 1 s and 2 s, exactly 1 s is
// yellow and exactly 2 s is red. The comparison uses the full nanoseconds, not the three decimals
// shown.
void PrettyWriter::add_time_suffix(ColouredText& line, const TestRecord& record,
                                   std::chrono::nanoseconds exec_time) const {
    const std::string suffix = " <" + fixed_seconds(exec_time, 3) + "s>";
    const TimeLimits limits = config_.time_options->limits_for(record.kind);
    if (exec_time >= limits.critical) {
        line.coloured(suffix, ReportColour::Red);
    } else if (exec_time >= limits.warn) {
        line.coloured(suffix, ReportColour::Yellow);
    } else {
        line.plain(suffix);
    }
}

bool PrettyWriter::report_run_end(const RunState& state) {
    if (state.show_output) write_section(out_, "successes", state.successes);
    // Tests over their time limit count in `failed` but have their own list, so either list can be
    // empty here and its title is then left out.
    if (state.failed != 0) {
        if (!state.failures.empty()) write_section(out_, "failures", state.failures);
        if (!state.time_failures.empty()) write_section(out_, "failures (time limit exceeded)", state.time_failures);
    }
    write_flaky_section(out_, state);
    write_summary(out_, state, config_.use_colour);
    return state.success();
}

}  // namespace runner
