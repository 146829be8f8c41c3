/*
 * Declares the report writer that turns a listing or a run into JSON events on a ReportOutput, one
 * object per line. A test's tries must be reported before its result, because they wait in the
 * writer until that result is written.
 */
#pragma once

#include <cstddef>
#include <optional>

#include "runner/report/output.hpp"
#include "runner/report/writer.hpp"

namespace runner {

class JsonWriter final : public ReportWriter {
public:
    explicit JsonWriter(ReportOutput& out);

    void report_listing_start() override;
    void report_listed_test(const TestRecord& record, std::string_view kind) override;
    void report_listing_end(const ListState& state) override;
    void report_run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) override;
    void report_test_start(const TestRecord& record) override;
    void report_long_running(const TestRecord& record) override;
    void report_tries(const TestRecord& record, const TestTries& tries) override;
    void report_result(const TestRecord& record, const RunResult& result,
                       std::optional<std::chrono::nanoseconds> exec_time, std::string_view output,
                       const RunState& state) override;
    bool report_run_end(const RunState& state) override;

private:
    // Held by reference, not owned, so the output must outlive the writer.
    ReportOutput& out_;
    // The tries of the test whose result comes next.
    std::optional<std::size_t> tries_;
};

}  // namespace runner
