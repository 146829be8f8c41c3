#include "runner/run/test_call.hpp"

#include <cstdint>
#include <exception>
#include <iostream>
#include <utility>

#include "runner/core/capture.hpp"
#include "runner/core/failure.hpp"
#include "runner/platform/platform.hpp"

namespace runner {

namespace {

using Clock = std::chrono::steady_clock;

// Prints a line on the thread's standard error in one write, so that it
// cannot interleave with another thread's output when not captured.
void write_to_stderr(const std::string& text) {
    std::cerr.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cerr.flush();
}

TestOutcome call_test_function(const TestRecord& record) {
    if (record.function == nullptr) {
        return {};
    }
    try {
        if (auto failure = record.function()) {
            // Nothing has said why the test failed; the report shows this.
            write_to_stderr("Error: " + *failure + "\n");
            std::string first_line = FailureDetails::first_line_of(*failure);
            return {TestOutcome::Kind::FailedWithText, std::move(*failure), std::move(first_line)};
        }
        return {};
    } catch (const TestFailure& failure) {
        // The failed check has written its report already, or the capture
        // holds it back. The message, which can be as large as a tool's
        // output, is copied only to be matched against an expected text.
        const bool matched = record.should_panic == ShouldPanic::WithText;
        return {TestOutcome::Kind::FailedWithText, matched ? failure.message() : std::string(),
                FailureDetails::first_line_of(failure.message())};
    } catch (const std::exception& error) {
        // No check saw this coming, so the report is located at the test.
        write_failure_report(error.what(), record.source_path, static_cast<std::uint_least32_t>(record.start_line),
                             static_cast<std::uint_least32_t>(record.start_col));
        return {TestOutcome::Kind::FailedWithText, error.what(), FailureDetails::first_line_of(error.what())};
    } catch (...) {
        std::string type = platform::current_exception_type_name();
        std::string message = "uncaught exception of type `" + type + "`";
        write_failure_report(message, record.source_path, static_cast<std::uint_least32_t>(record.start_line),
                             static_cast<std::uint_least32_t>(record.start_col));
        return {TestOutcome::Kind::FailedWithValue, std::move(type), FailureDetails::first_line_of(message)};
    }
}

std::string did_not_panic_message(const TestRecord& record) {
    std::string message = "test did not panic as expected";
    if (!record.source_path.empty()) {
        message += " at ";
        message += record.source_path;
        message += ':';
        message += std::to_string(record.start_line);
        message += ':';
        message += std::to_string(record.start_col);
    }
    return message;
}

RunResult judge_expectation(const TestRecord& record, const TestOutcome& outcome) {
    using Kind = TestOutcome::Kind;
    switch (record.should_panic) {
        case ShouldPanic::None: return outcome.kind == Kind::Returned ? RunResult::passed() : RunResult::failed();
        case ShouldPanic::Any:
            return outcome.kind == Kind::Returned ? RunResult::failed_with_message(did_not_panic_message(record))
                                                  : RunResult::passed();
        case ShouldPanic::WithText: break;
    }
    switch (outcome.kind) {
        case Kind::Returned: return RunResult::failed_with_message(did_not_panic_message(record));
        case Kind::FailedWithText:
            if (outcome.detail.find(record.expected_panic_text) != std::string::npos) {
                return RunResult::passed();
            }
            return RunResult::failed_with_message(
                "panic did not contain expected string\n      panic message: " + debug_quoted(outcome.detail) +
                "\n expected substring: " + debug_quoted(record.expected_panic_text));
        case Kind::FailedWithValue: break;
    }
    return RunResult::failed_with_message("expected panic with string value,\n found non-string value: `" +
                                          outcome.detail +
                                          "`\n     expected substring: " + debug_quoted(record.expected_panic_text));
}

// One call of the test function, judged.
CompletedTest run_once(const TestJob& job, const TestConfig& config) {
    if (config.capture) {
        begin_thread_capture();
    }
    std::optional<Clock::time_point> started;
    if (config.time_options || config.measure_time) {
        started = Clock::now();
    }
    // Notes left on this thread outside a test belong to no test.
    take_failure_notes();
    take_failure_timeout();
    const TestOutcome outcome = call_test_function(job.record);
    std::optional<std::chrono::nanoseconds> exec_time;
    if (started) {
        exec_time = Clock::now() - *started;
    }
    RunResult result = judge_outcome(job.record, outcome, exec_time, config.time_options);
    std::string notes = take_failure_notes();
    const bool timed_out = take_failure_timeout();
    FailureDetails details;
    if (result.is_failure()) {
        details.headline = FailureDetails::headline_of(notes);
        details.timed_out = timed_out;
        if (config.explain && !notes.empty()) {
            // The test has unwound, so its failure report is in place before
            // this; a captured output then holds the notes.
            write_to_stderr(notes);
            if (config.capture) {
                notes.clear();
            }
        }
        // A test that was to fail but passed has only the runner's message,
        // which its result carries.
        if (result.kind == RunResult::Kind::Failed) details.first_line = outcome.first_line;
        details.notes = std::move(notes);
    }
    std::string output = config.capture ? end_thread_capture() : std::string();
    return {job.number, job.record, std::move(result), exec_time, std::move(output), std::move(details), std::nullopt};
}

}  // namespace

CompletedTest run_test(const TestJob& job, const TestConfig& config, const std::function<bool()>& stopped) {
    CompletedTest done = run_once(job, config);
    if (config.retries == 0) {
        return done;
    }
    TestTries tries;
    tries.allowed = config.retries + 1;
    while (done.result.is_failure() && tries.made < tries.allowed && !(stopped && stopped())) {
        tries.failed.push_back(
            {std::move(done.result), done.exec_time, std::move(done.output), std::move(done.failure_details)});
        done = run_once(job, config);
        ++tries.made;
    }
    done.tries = std::move(tries);
    return done;
}

RunResult judge_outcome(const TestRecord& record, const TestOutcome& outcome,
                        std::optional<std::chrono::nanoseconds> exec_time,
                        const std::optional<TimeOptions>& time_options) {
    RunResult result = judge_expectation(record, outcome);
    if (result.kind == RunResult::Kind::Passed && exec_time && time_options && time_options->enforce &&
        *exec_time >= time_options->limits_for(record.kind).critical) {
        return RunResult::time_limit_exceeded();
    }
    return result;
}

}  // namespace runner
