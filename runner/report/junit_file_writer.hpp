#pragma once

// The JUnit document for CI servers, written to a file beside whatever the
// console shows (KIVO_TEST_JUNIT, and a build engine's XML_OUTPUT_FILE). The
// --format junit document keeps its fixed bytes; this one carries what a
// dashboard shows after the fact: the suite's name, counts, times, the host
// and the run's settings, and for each failure its message and its report
// (up to text_limit bytes of each text). It is laid out one element a line, as the JUnit schema of CI
// servers reads it (junit-10.xsd).
//
// Each test's element is written into memory when its result arrives, so
// that a run stopped half-way still has the tests that ended; the document
// is complete once the run has ended, normally or by an interrupt.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runner/platform/file.hpp"
#include "runner/report/writer.hpp"

namespace runner {

struct JunitFileConfig {
    // The suite's name, and every test case's class name: the file name of
    // the suite's program.
    std::string suite_name;
    std::string host_name;
    // When the run started, for the suite's timestamp.
    std::chrono::system_clock::time_point started_at;
    std::size_t worker_count = 1;
    // Properties the suite adds, after the runner's own (the shuffle seed
    // and the worker count), in order.
    std::vector<std::pair<std::string, std::string>> properties;
    // The names of the selected tests, when known: those that never start
    // are listed as skipped in the document of a run that stopped early, so
    // that it names every selected test.
    std::vector<std::string> selected;
    // The clock for the times the run does not measure itself: of the tests
    // cut short, and of a run that ends by an interrupt.
    std::function<std::chrono::steady_clock::time_point()> now = &std::chrono::steady_clock::now;
};

class JunitFileWriter final : public ReportWriter {
public:
    // The most bytes of one text (a test's output, the runner's message, the
    // notes) that an element carries: a larger one keeps its start and its
    // end, with a line saying how much was left out between them, so that
    // every CI server's reader takes the document (libxml2 refuses a text
    // node over 10 MB) and the runner holds no copy of a flood of output.
    static constexpr std::size_t text_limit = std::size_t{256} * 1024;

    explicit JunitFileWriter(JunitFileConfig config);

    void report_run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) override;
    void report_test_start(const TestRecord& record) override;
    void report_failure_details(const TestRecord& record, const FailureDetails& details) override;
    void report_tries(const TestRecord& record, const TestTries& tries) override;
    void report_result(const TestRecord& record, const RunResult& result,
                       std::optional<std::chrono::nanoseconds> exec_time, std::string_view output,
                       const RunState& state) override;
    // Completes the document. Tests started and never delivered, and
    // selected tests never started (the run stopped at its first failure),
    // are skipped, saying so.
    bool report_run_end(const RunState& state) override;

    // Completes the document of a run that `signal` stopped, which ends
    // without report_run_end: the tests that were still running become
    // errors that say they were cut short, and the selected tests that never
    // started are skipped, naming the signal.
    void end_interrupted(int signal);

    // The whole document, in order, once the run has ended (report_run_end
    // or end_interrupted); empty before. Valid while the writer lives and
    // is not called again.
    std::vector<std::string_view> document();

private:
    struct Started {
        TestRecord record;
        std::chrono::steady_clock::time_point at;
    };

    // Appends to the body.
    void write(std::string_view text);
    // "    <testcase ...", without the end of its start tag; counts the test.
    void write_testcase_head(std::string_view name, std::chrono::nanoseconds time);
    // An element of a test case holding the three texts one after the
    // other, each starting a line of its own.
    void write_text_element(std::string_view element, std::string_view attributes, std::string_view text,
                            std::string_view more_text = {}, std::string_view notes = {});
    // The failed tries before the last of a test that was tried again, each
    // an element of its own with the try's message, failure text and output:
    // `flakyFailure` when the test passed in the end, else `rerunFailure`.
    void write_failed_tries(const RunResult& result, const std::vector<FailedTry>& tries);
    // Writes the tests still started as `element` with `message`, the
    // selected tests never started as skipped with `not_started`, and then
    // the head and the tail around the body.
    void finish(std::string_view element, std::string_view type, const std::string& message,
                const std::string& not_started, std::chrono::nanoseconds run_time);

    JunitFileConfig config_;
    std::optional<std::uint64_t> shuffle_seed_;
    std::chrono::steady_clock::time_point run_started_{};
    std::vector<Started> started_;
    // Names of the tests that have started, for the selected ones that have not.
    std::unordered_set<std::string> ever_started_;
    // The details of the failure whose result comes next.
    std::optional<std::pair<std::string, FailureDetails>> pending_details_;
    // The failed tries of the test whose result comes next.
    std::optional<std::pair<std::string, std::vector<FailedTry>>> pending_tries_;
    std::size_t tests_ = 0;
    std::size_t failures_ = 0;
    std::size_t errors_ = 0;
    std::size_t skipped_ = 0;
    platform::MemoryStream body_;
    std::string head_;
    std::string tail_;
    bool finished_ = false;
};

}  // namespace runner
