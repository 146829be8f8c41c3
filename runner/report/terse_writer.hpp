#pragma once

#include "runner/report/output.hpp"
#include "runner/report/writer.hpp"

namespace runner {

class TerseWriter final : public ReportWriter {
public:
    TerseWriter(ReportOutput& out, const WriterConfig& config);

    void report_listed_test(const TestRecord& record, std::string_view kind) override;
    void report_run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) override;
    void report_long_running(const TestRecord& record) override;
    void report_result(const TestRecord& record, const RunResult& result,
                       std::optional<std::chrono::nanoseconds> exec_time, std::string_view output,
                       const RunState& state) override;
    bool report_run_end(const RunState& state) override;

private:
    void write_progress();
    void write_short_result(std::string_view character, ReportColour colour);

    ReportOutput& out_;
    WriterConfig config_;  // only use_colour matters: terse shows no times
    std::size_t total_ = 0;      // selected tests, set by report_run_start
    std::size_t results_ = 0;    // results written so far
    std::size_t column_ = 0;     // result characters on the current line
};

}  // namespace runner
