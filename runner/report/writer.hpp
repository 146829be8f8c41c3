#pragma once

// The interface between the run loop and the report writers, and the records
// they share. Operations come from the main thread and from the run's test
// threads (a test thread delivers the results it can, see run/run_loop.cpp),
// but always under the run lock, one at a time and in the order below, so a
// writer needs no lock of its own; it must not keep thread-local state
// between calls. An operation whose write to standard output
// fails throws OutputError (report/output_error.hpp: the one exception
// besides the failure protocol) carrying the operating-system error; the run
// loop then stops the run.
//
// Calling order. List mode: report_listing_start once, report_listed_test for
// each selected record in selection order, report_listing_end once. Run mode:
// report_run_start once after selection; per test report_test_start when it
// starts, report_long_running when it has run for a long time,
// report_failure_details for a failure that said more than its result,
// report_tries when failing tests are tried again, and report_result when
// its result arrives; report_run_end once after the last result.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/core/option_types.hpp"
#include "runner/core/test_record.hpp"

namespace runner {

// The outcome of one test.
struct RunResult {
    enum class Kind { Passed, Failed, FailedWithMessage, Ignored, TimeLimitExceeded };
    Kind kind = Kind::Passed;
    // FailedWithMessage: the runner's message. Ignored: the record's ignore
    // message, if any. Empty otherwise.
    std::optional<std::string> message;

    static RunResult passed() { return {Kind::Passed, std::nullopt}; }
    static RunResult failed() { return {Kind::Failed, std::nullopt}; }
    static RunResult failed_with_message(std::string m) { return {Kind::FailedWithMessage, std::move(m)}; }
    static RunResult ignored(std::optional<std::string> m) { return {Kind::Ignored, std::move(m)}; }
    static RunResult time_limit_exceeded() { return {Kind::TimeLimitExceeded, std::nullopt}; }

    bool is_failure() const {
        return kind == Kind::Failed || kind == Kind::FailedWithMessage || kind == Kind::TimeLimitExceeded;
    }
    friend bool operator==(const RunResult&, const RunResult&) = default;
};

// What a failed test's failure said besides its result, for a report that
// shows more than the fixed formats do (the JUnit file for CI servers).
struct FailureDetails {
    // The first line of the failure's message: of the failed check's, of the
    // exception's that escaped the test, or of the text it returned.
    std::string first_line;
    // What the test set aside to follow its output there (add_failure_notes
    // in runner/core/capture.hpp).
    std::string notes;
    // The first line of the first of those notes, without its "note: " and
    // a final ':' (headline_of), kept also when the notes went into the
    // output: what the failure differs in, in one line.
    std::string headline{};
    // A tool the test ran was ended at its time limit (mark_failure_timeout).
    bool timed_out{};

    // The first line of `message`, cut to at most first_line_limit bytes at
    // a character's start, with " [...]" after it when cut: a message can
    // hold a whole stream of the tool's output on its first line.
    static constexpr std::size_t first_line_limit = 4096;
    static std::string first_line_of(std::string_view message);
    static std::string headline_of(std::string_view notes);

    bool empty() const { return first_line.empty() && notes.empty() && headline.empty() && !timed_out; }
};

// A record together with the bytes its test printed while captured.
using TestOutput = std::pair<TestRecord, std::string>;

// One try of a test that failed and was tried again: its result, time,
// output and what its failure said.
struct FailedTry {
    RunResult result;
    std::optional<std::chrono::nanoseconds> exec_time;
    std::string output;
    FailureDetails details;

    // The first line of what the failure said: the check's or the runner's
    // message, or "time limit exceeded".
    std::string first_line() const;
};

// The tries of a test in a run that tries a failing test again: made once
// the test has ended, the last try's result being the test's.
struct TestTries {
    std::size_t made = 1;
    // 1 + the retries allowed.
    std::size_t allowed = 1;
    // Every try before the last, each of which failed, in order.
    std::vector<FailedTry> failed;
};

// A test that failed and then passed on a later try.
struct FlakyTest {
    std::string name;
    std::size_t passed_on = 0;
    std::size_t allowed = 0;
    // The first line of each failed try's failure, in order.
    std::vector<std::string> failures;
};

// Counters and lists of one run, owned by the run and changed only under the
// run lock, whichever thread holds it. When
// report_result is called they do not yet include that result.
struct RunState {
    std::size_t total = 0;
    std::size_t passed = 0;
    std::size_t failed = 0;
    std::size_t ignored = 0;
    std::size_t measured = 0;
    std::size_t filtered_out = 0;
    // Elapsed time of the whole run, set just before report_run_end.
    std::optional<std::chrono::nanoseconds> run_time;
    // Every delivered test with its output, in arrival order in the list of
    // its kind; the output of a FailedWithMessage result is followed by
    // "note: <message>". A writer that needs the outputs at run end reads
    // them here rather than keeping copies of its own.
    std::vector<TestOutput> successes;
    std::vector<TestOutput> failures;  // Failed and FailedWithMessage
    std::vector<TestOutput> ignores;
    std::vector<TestOutput> time_failures;
    bool show_output = false;
    // The tests that passed only on a later try, in arrival order; empty
    // unless failing tests are tried again.
    std::vector<FlakyTest> flaky;
    // A flaky pass fails the run (KIVO_TEST_FLAKY_FAILS).
    bool flaky_fails = false;

    // Whether the run succeeded: no test failed, and no test was flaky
    // where flaky passes fail the run.
    bool success() const { return failed == 0 && (flaky.empty() || !flaky_fails); }
};

// Counters of one listing.
struct ListState {
    std::size_t tests = 0;
    std::size_t benchmarks = 0;
    std::size_t ignored = 0;
};

// Every operation but the two that end a test and a run does nothing unless
// a writer overrides it, so a writer shows only what it writes.
class ReportWriter {
public:
    virtual ~ReportWriter() = default;

    // Before the first listed test.
    virtual void report_listing_start() {}
    // Once per selected record; `kind` is "test" or "benchmark". The record
    // is not kept past the call.
    virtual void report_listed_test(const TestRecord& /*record*/, std::string_view /*kind*/) {}
    // After the last listed test.
    virtual void report_listing_end(const ListState& /*state*/) {}

    // After selection; `shuffle_seed` is set when the run is shuffled.
    virtual void report_run_start(std::size_t /*test_count*/, std::optional<std::uint64_t> /*shuffle_seed*/) {}
    // When a test is started.
    virtual void report_test_start(const TestRecord& /*record*/) {}
    // When a test has been running for 60 seconds (multi-threaded runs only).
    virtual void report_long_running(const TestRecord& /*record*/) {}
    // Right before report_result of a failed test whose failure said more
    // than its result (FailureDetails); not kept past the call.
    virtual void report_failure_details(const TestRecord& /*record*/, const FailureDetails& /*details*/) {}
    // Right before report_result (and after report_failure_details) of a
    // test that ran, in a run that tries a failing test again; not kept past
    // the call.
    virtual void report_tries(const TestRecord& /*record*/, const TestTries& /*tries*/) {}
    // When a test's result arrives; `state` does not include it yet. A writer
    // that keeps the record copies it; the output it finds in `state` at run
    // end.
    virtual void report_result(const TestRecord& record, const RunResult& result,
                               std::optional<std::chrono::nanoseconds> exec_time, std::string_view output,
                               const RunState& state) = 0;
    // After the last delivered result, with run_time set. Returns true
    // exactly when the run succeeded (RunState::success).
    virtual bool report_run_end(const RunState& state) = 0;
};

// What a writer needs to know besides its output.
struct WriterConfig {
    bool use_colour = false;
    std::optional<TimeOptions> time_options;
    bool multi_threaded = false;
};

}  // namespace runner
