#pragma once

// Listing and running the selected tests. A listing runs on the main thread.
// Tests run on threads kept for the run, each named after the test it runs;
// the thread that finishes a test delivers its result and starts the next
// test itself, under a lock that lets one thread at a time talk to the
// report writer and the log file. The main thread starts the run, reports
// long-running tests and ends the run.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runner/core/test_record.hpp"
#include "runner/report/writer.hpp"
#include "runner/run/interrupt.hpp"
#include "runner/run/log_file.hpp"
#include "runner/run/options.hpp"

namespace runner {

struct RunConfig {
    std::size_t worker_count = 1;
    LogFile* log_file = nullptr;
    // How long a test runs before it is reported as long-running.
    std::chrono::nanoseconds long_running_after = std::chrono::seconds(60);
    // Once it is requested, no further test starts and no further result is
    // delivered; the run ends without a summary.
    RunInterrupt* interrupt = nullptr;
    // Called when the run stops with tests still running (fail-fast, an
    // interrupt, an output error), so that their tools end and the tests
    // unwind; then the run waits up to `wind_down_limit` for them.
    void (*end_tool_runs)() = &end_all_tool_runs;
    std::chrono::nanoseconds wind_down_limit = std::chrono::seconds(5);
    // Called once the tests have ended, whatever the outcome, so that
    // nothing their tools started outlives the run.
    void (*end_left_processes)() = &runner::end_left_processes;
    // Every result carries its test's run time, also without time options.
    bool measure_time = false;
    // Failing tests show their failure notes in their output.
    bool explain = false;
    // How many more times a failing test runs (KIVO_TEST_RETRIES); the tries
    // run one after the other in the test's own job, so its result, and a
    // stop at the first failure, come after its last try.
    std::size_t retries = 0;
    // A test that passes only on a later try fails the run.
    bool flaky_fails = false;
};

// Lists the selected tests. Throws OutputError on an output error.
void list_tests(std::span<const TestRecord* const> registry, const RunOptions& options, ReportWriter& writer,
                LogFile* log_file);

// Runs the selected tests and returns true when none failed. Throws
// OutputError on an output error. When the loop stops with tests
// still running (under --fail-fast, on an interrupt, or when an output error
// is thrown), their tool runs are ended and the run waits, bounded, for
// them to unwind (so that their sandboxes are deleted); their results are
// never delivered. Those still running after that are abandoned;
// `abandoned_tests` tells whether any were, so that the process can end
// without waiting for them. After an interrupt, `interrupted_by` is its
// signal and report_run_end is not called. `notes_withheld` tells whether a
// delivered failure had failure notes that its output does not show.
struct RunOutcome {
    bool success = false;
    bool abandoned_tests = false;
    int interrupted_by = 0;
    bool notes_withheld = false;
};
RunOutcome run_tests(std::span<const TestRecord* const> registry, const RunOptions& options, ReportWriter& writer,
                     const RunConfig& config);

}  // namespace runner
