#pragma once

#include "runner/report_formatter.hpp"
#include "runner/report_output.hpp"

namespace runner {

class JunitReporter final : public ReportFormatter {
public:
    explicit JunitReporter(ReportOutput& out);

    void report_listing_start() override;
    void report_listed_test(const TestRecord& record, std::string_view kind) override;
    void report_listing_end(const ListState& state) override;
    void report_run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) override;
    void report_test_start(const TestRecord& record) override;
    void report_long_running(const TestRecord& record) override;
    void report_result(const TestRecord& record, const RunResult& result,
                       std::optional<std::chrono::nanoseconds> exec_time, std::string_view output,
                       const RunState& state) override;
    bool report_run_end(const RunState& state) override;

private:
    // One finished test, kept until the document is written at run end.
    // Records live as long as the process, so the copy's views stay valid.
    struct Entry {
        TestRecord record;
        RunResult result;
        std::chrono::nanoseconds time;  // zero when the result carried none
        std::string output;             // empty where the element never shows it
    };

    // The testcase's class name and name, from the record's kind.
    static std::pair<std::string_view, std::string_view> junit_class_and_name(const TestRecord& record);
    static void append_testcase(std::string& doc, const Entry& entry, bool show_output);

    ReportOutput& out_;
    std::vector<Entry> entries_;
};

}  // namespace runner
