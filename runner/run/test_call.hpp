#pragma once

// Calling one test and judging how it ended: the only part of the run that
// knows how a test fails (runner/core/failure.hpp). Runs on the thread that
// runs the test.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "runner/core/option_types.hpp"
#include "runner/core/test_record.hpp"
#include "runner/report/writer.hpp"

namespace runner {

// What a test thread hands back for one test.
struct CompletedTest {
    std::size_t number = 0;
    TestRecord record;
    RunResult result;
    std::optional<std::chrono::nanoseconds> exec_time;
    std::string output;
    // What the test said about its failure besides its result: the
    // message's first line, and the notes it handed the runner
    // (add_failure_notes) when its output does not show them already. Empty
    // for a test that did not fail.
    FailureDetails failure_details{};
    // In a run that tries a failing test again, the tries the test took;
    // absent otherwise, and for a test that did not run.
    std::optional<TestTries> tries{};
};

// One started test, waiting for a thread to run it.
struct TestJob {
    std::size_t number = 0;
    TestRecord record;
};

// How every test of a run is run.
struct TestConfig {
    bool capture = true;
    std::optional<TimeOptions> time_options;
    bool measure_time = false;  // also without time options
    // A failing test's notes go into its output, after its failure report.
    bool explain = false;
    // How many more times a failing test is called, each try anew.
    std::size_t retries = 0;
};

// Runs the test of `job` on the calling thread, its output captured when
// `config` says so, and judges it. A failing test is called again, up to
// `config.retries` more times, until a try passes; no further try starts
// once `stopped` (when given) returns true. The last try's result,
// output, time and details are the test's.
CompletedTest run_test(const TestJob& job, const TestConfig& config, const std::function<bool()>& stopped = {});

// How a test function ended.
struct TestOutcome {
    enum class Kind { Returned, FailedWithText, FailedWithValue };
    Kind kind = Kind::Returned;
    // FailedWithText: the failure message, when the record expects a panic
    // text to match (empty otherwise). FailedWithValue: the readable type
    // of the thrown value.
    std::string detail;
    // Not Returned: the first line of the failure's message
    // (FailureDetails::first_line_of), always kept.
    std::string first_line{};
};

// The result of a test of `record` that ended with `outcome`: the record's
// should-panic expectation decides pass or fail, then, when `time_options`
// enforce limits, a pass at or above the critical time of the record's kind
// becomes TimeLimitExceeded.
RunResult judge_outcome(const TestRecord& record, const TestOutcome& outcome,
                        std::optional<std::chrono::nanoseconds> exec_time,
                        const std::optional<TimeOptions>& time_options);

}  // namespace runner
