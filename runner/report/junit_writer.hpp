#pragma once

#include "runner/report/output.hpp"
#include "runner/report/writer.hpp"

namespace runner {

// Keeps every result and writes the document at run end, since its root
// element carries the totals. The tests' output it takes from the run's
// state then, where the run loop keeps it anyway, rather than keeping a
// copy of its own. A listing in the junit format is written by the
// pretty writer (see make_list_writer): a JUnit document has no form for it.
class JunitWriter final : public ReportWriter {
public:
    explicit JunitWriter(ReportOutput& out);

    void report_run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) override;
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
        std::size_t output_size;        // of the output as it was reported
    };
    class KeptOutputs;

    // The testcase's class name and name, from the record's kind.
    static std::pair<std::string_view, std::string_view> junit_class_and_name(const TestRecord& record);
    void write_testcase(const Entry& entry, std::string_view output, bool show_output);

    ReportOutput& out_;
    std::vector<Entry> entries_;
};

}  // namespace runner
