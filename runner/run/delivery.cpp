/*
 * Makes the result of a test that is not run, and hands finished results to everything that
 * records them. deliver() writes the log line, then calls the writer, then updates the run's
 * counters and lists. That order matters because the last step moves the test's output into the
 * state, leaving `test` without it.
 */
#include "runner/run/delivery.hpp"

#include <optional>
#include <string>
#include <utility>

#include "runner/text/seconds.hpp"

namespace runner {

CompletedTest skipped_result(const TestJob& job) {
    std::optional<std::string> message;
    if (job.record.ignore_message) {
        message.emplace(*job.record.ignore_message);
    }
    return {job.number, job.record, RunResult::ignored(std::move(message)), std::nullopt, {}, {}, std::nullopt};
}

namespace {

// The log file's line for a delivered test.
std::string log_line(const CompletedTest& test) {
    std::string line;
    switch (test.result.kind) {
        case RunResult::Kind::Passed: line = "ok"; break;
        case RunResult::Kind::Failed: line = "failed"; break;
        case RunResult::Kind::FailedWithMessage: line = "failed: " + test.result.message.value_or(""); break;
        case RunResult::Kind::Ignored:
            line = test.result.message ? "ignored: " + *test.result.message : std::string("ignored");
            break;
        case RunResult::Kind::TimeLimitExceeded: line = "failed (time limit exceeded)"; break;
    }
    line += ' ';
    line += test.record.name;
    if (test.exec_time) {
        line += " <";
        line += fixed_seconds(*test.exec_time, 3);
        line += "s>";
    }
    // A test that took more than one try says which try gave its result.
    if (test.tries && test.tries->made > 1) {
        line += " (try " + std::to_string(test.tries->made) + " of " + std::to_string(test.tries->allowed) + ")";
    }
    return line;
}

}  // namespace

void deliver(CompletedTest& test, RunState& state, ReportWriter& writer, LogFile* log_file) {
    if (log_file != nullptr) {
        log_file->write_line(log_line(test));
    }
    if (!test.failure_details.empty()) {
        writer.report_failure_details(test.record, test.failure_details);
    }
    if (test.tries) {
        writer.report_tries(test.record, *test.tries);
    }
    // The writer sees `state` before this test is counted in it. It must also come before the
    // switch, which moves the output away.
    writer.report_result(test.record, test.result, test.exec_time, test.output, state);
    switch (test.result.kind) {
        case RunResult::Kind::Passed:
            // A pass after failed tries is listed as flaky with the first line of each failure,
            // and still counts as passed below.
            if (test.tries && !test.tries->failed.empty()) {
                FlakyTest flaky{std::string(test.record.name), test.tries->made, test.tries->allowed, {}};
                for (const FailedTry& failed : test.tries->failed) flaky.failures.push_back(failed.first_line());
                state.flaky.push_back(std::move(flaky));
            }
            ++state.passed;
            state.successes.emplace_back(test.record, std::move(test.output));
            break;
        case RunResult::Kind::Failed:
            ++state.failed;
            state.failures.emplace_back(test.record, std::move(test.output));
            break;
        case RunResult::Kind::FailedWithMessage:
            ++state.failed;
            // The 6 is the length of "note: ". The message is added only after the writer was
            // called, so it appears in the output kept in `state` but not in the output the writer
            // was given.
            test.output.reserve(test.output.size() + 6 + test.result.message.value_or("").size());
            test.output += "note: ";
            test.output += test.result.message.value_or("");
            state.failures.emplace_back(test.record, std::move(test.output));
            break;
        case RunResult::Kind::Ignored:
            ++state.ignored;
            state.ignores.emplace_back(test.record, std::move(test.output));
            break;
        case RunResult::Kind::TimeLimitExceeded:
            // Counted with the failures but kept in a list of its own, so `failed` covers the
            // entries of both `failures` and `time_failures`.
            ++state.failed;
            state.time_failures.emplace_back(test.record, std::move(test.output));
            break;
    }
}

}  // namespace runner
