#pragma once

#include "runner/report/writer.hpp"

namespace runner {

// Hands every event to two writers, the first one first: the console's
// writer and a second report of the same run (the JUnit file for CI
// servers). The second always gets the tests' measured times; the
// first gets them only when `first_takes_times`, so that the console shows
// exactly what it would alone. The run's end result is the first writer's.
class TeeWriter final : public ReportWriter {
public:
    TeeWriter(ReportWriter& first, ReportWriter& second, bool first_takes_times)
        : first_(first), second_(second), first_takes_times_(first_takes_times) {}

    void report_listing_start() override;
    void report_listed_test(const TestRecord& record, std::string_view kind) override;
    void report_listing_end(const ListState& state) override;
    void report_run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) override;
    void report_test_start(const TestRecord& record) override;
    void report_long_running(const TestRecord& record) override;
    void report_failure_details(const TestRecord& record, const FailureDetails& details) override;
    void report_tries(const TestRecord& record, const TestTries& tries) override;
    void report_result(const TestRecord& record, const RunResult& result,
                       std::optional<std::chrono::nanoseconds> exec_time, std::string_view output,
                       const RunState& state) override;
    bool report_run_end(const RunState& state) override;

private:
    ReportWriter& first_;
    ReportWriter& second_;
    bool first_takes_times_;
};

}  // namespace runner
