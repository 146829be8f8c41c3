#pragma once

// Listing and running the selected tests. Both run on the main thread, which
// alone talks to the report writer and the log file; tests run on threads of
// their own and hand their results back through a queue.

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runner/report/writer.hpp"
#include "runner/run/log_file.hpp"
#include "runner/run/options.hpp"
#include "runner/test_record.hpp"

namespace runner {

struct RunSettings {
    std::size_t worker_count = 1;
    LogFile* log_file = nullptr;
    // How long a test runs before it is reported as long-running.
    std::chrono::nanoseconds long_running_after = std::chrono::seconds(60);
};

// Lists the selected tests. Throws std::system_error on an output error.
void list_tests(std::span<const TestRecord* const> registry, const RunOptions& options, ReportFormatter& reporter,
                LogFile* log_file);

// Runs the selected tests and returns true when none failed. Throws
// std::system_error on an output error. Under --fail-fast, tests still
// running when the loop stops are abandoned; `abandoned_tests` tells whether
// any were, so that the process can end without waiting for them. Tests
// still running when an output error is thrown are abandoned too.
struct RunOutcome {
    bool success = false;
    bool abandoned_tests = false;
};
RunOutcome run_tests(std::span<const TestRecord* const> registry, const RunOptions& options,
                     ReportFormatter& reporter, const RunSettings& settings);

// How a test function ended.
struct TestOutcome {
    enum class Kind { Returned, FailedWithText, FailedWithValue };
    Kind kind = Kind::Returned;
    // FailedWithText: the failure message. FailedWithValue: the readable
    // type of the thrown value.
    std::string detail;
};

// The result of a test of `record` that ended with `outcome`: the record's
// should-panic expectation decides pass or fail, then, when `time_options`
// enforce limits, a pass at or above the critical time of the record's kind
// becomes TimeLimitExceeded.
RunResult judge_outcome(const TestRecord& record, const TestOutcome& outcome,
                        std::optional<std::chrono::nanoseconds> exec_time,
                        const std::optional<TimeOptions>& time_options);

}  // namespace runner
