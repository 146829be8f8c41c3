#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "runner/report/output.hpp"
#include "runner/report/writer.hpp"

namespace runner {

class PrettyWriter final : public ReportWriter {
public:
    PrettyWriter(ReportOutput& out, const WriterConfig& config);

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
    // " <s.sss s>", red from the critical time on and yellow from the
    // warning time on (shown so when colour is on).
    void add_time_suffix(ColouredText& line, const TestRecord& record, std::chrono::nanoseconds exec_time) const;

    ReportOutput& out_;
    // use_colour, time_options (set when time reporting is on) and
    // multi_threaded; nothing else is kept between calls.
    WriterConfig config_;
    // The tries made and allowed of a test that took more than one, until
    // its result line is written.
    std::optional<std::pair<std::size_t, std::size_t>> tries_;
};

}  // namespace runner
