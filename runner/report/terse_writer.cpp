#include "runner/report/terse_writer.hpp"

#include <string>

#include "runner/report/console_common.hpp"

namespace runner {

namespace {

// Result characters wrap before column 88: a line holds at most 87 of them
// and then the progress text.
constexpr std::size_t line_width = 88;

}  // namespace

TerseWriter::TerseWriter(ReportOutput& out, const WriterConfig& config) : out_(out), config_(config) {}

void TerseWriter::report_listed_test(const TestRecord& record, std::string_view kind) {
    write_listed_test(out_, record, kind);
}

void TerseWriter::report_run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) {
    total_ = test_count;
    write_run_start(out_, test_count, shuffle_seed);
}

// Written wherever the cursor is, possibly after result characters.
void TerseWriter::report_long_running(const TestRecord& record) { write_long_running(out_, record); }

void TerseWriter::report_result(const TestRecord& record, const RunResult& result,
                                std::optional<std::chrono::nanoseconds>, std::string_view, const RunState&) {
    switch (result.kind) {
        case RunResult::Kind::Passed: write_short_result(".", ReportColour::Green); return;
        case RunResult::Kind::Ignored: write_short_result("i", ReportColour::Yellow); return;
        case RunResult::Kind::Failed:
        case RunResult::Kind::FailedWithMessage:
        case RunResult::Kind::TimeLimitExceeded: break;
    }
    // A failure gets a line of its own; the progress text that closes the
    // current line counts the results before it.
    if (column_ != 0) write_progress();
    ++results_;
    std::string name(record.name);
    name += " --- ";
    write_plain(out_, name);
    out_.write_coloured("FAILED", ReportColour::Red, config_.use_colour);
    write_plain(out_, "\n");
}

void TerseWriter::write_short_result(std::string_view character, ReportColour colour) {
    out_.write_coloured(character, colour, config_.use_colour);
    ++results_;
    ++column_;
    if (column_ % line_width == line_width - 1) write_progress();
}

void TerseWriter::write_progress() {
    std::string line = " ";
    line += std::to_string(results_);
    line += '/';
    line += std::to_string(total_);
    line += '\n';
    write_plain(out_, line);
    column_ = 0;
}

bool TerseWriter::report_run_end(const RunState& state) {
    if (state.show_output) write_section(out_, "successes", state.successes);
    // Tests over their time limit count as failed but have no terse section,
    // so this section can be just its two titles.
    if (state.failed != 0) write_section(out_, "failures", state.failures);
    write_flaky_section(out_, state);
    // The unfinished line of result characters gets no progress text; the
    // line feed that opens the next section or the summary ends it.
    write_summary(out_, state, config_.use_colour);
    return state.success();
}

}  // namespace runner
