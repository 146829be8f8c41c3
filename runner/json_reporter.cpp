#include "runner/json_reporter.hpp"

#include <string>

#include "runner/escape.hpp"
#include "runner/utf8.hpp"

namespace runner {

namespace {

// One event, built whole in memory: "{ " before the first member, ", "
// between members, ": " after each key and " }" plus the line feed at the
// end. Keys are fixed words of the format and are written as they stand.
class JsonEvent {
public:
    // A fixed word of the format, written as it stands.
    JsonEvent& word(std::string_view key, std::string_view value) {
        open_member(key);
        line_ += '"';
        line_ += value;
        line_ += '"';
        return *this;
    }
    // Arbitrary bytes. Decoded first, so that even a record whose name is not
    // UTF-8 gives a line that parses.
    JsonEvent& text(std::string_view key, std::string_view value) {
        open_member(key);
        line_ += '"';
        append_json_escaped(line_, utf8_lossy(value));
        line_ += '"';
        return *this;
    }
    JsonEvent& number(std::string_view key, std::uint64_t value) {
        open_member(key);
        line_ += std::to_string(value);
        return *this;
    }
    JsonEvent& seconds(std::string_view key, std::chrono::nanoseconds value) {
        open_member(key);
        line_ += seconds_text(value);
        return *this;
    }
    JsonEvent& boolean(std::string_view key, bool value) {
        open_member(key);
        line_ += value ? "true" : "false";
        return *this;
    }
    // Hands the finished line to `out` in a single write, so that output a
    // test writes straight to standard output cannot land inside it.
    void write_to(ReportOutput& out) {
        line_ += " }\n";
        out.write(line_);
    }

private:
    void open_member(std::string_view key) {
        line_ += line_.empty() ? "{ \"" : ", \"";
        line_ += key;
        line_ += "\": ";
    }

    std::string line_;
};

std::string_view result_word(RunResult::Kind kind) {
    switch (kind) {
        case RunResult::Kind::Passed: return "ok";
        case RunResult::Kind::Ignored: return "ignored";
        case RunResult::Kind::Failed:
        case RunResult::Kind::FailedWithMessage:
        case RunResult::Kind::TimeLimitExceeded: return "failed";
    }
    return "failed";
}

}  // namespace

JsonReporter::JsonReporter(ReportOutput& out) : out_(out) {}

void JsonReporter::report_listing_start() { JsonEvent().word("type", "suite").word("event", "discovery").write_to(out_); }

void JsonReporter::report_listed_test(const TestRecord& record, std::string_view kind) {
    JsonEvent()
        .word("type", kind)
        .word("event", "discovered")
        .text("name", record.name)
        .boolean("ignore", record.ignore)
        .text("ignore_message", record.ignore_message.value_or(""))
        .text("source_path", record.source_path)
        .number("start_line", record.start_line)
        .number("start_col", record.start_col)
        .number("end_line", record.end_line)
        .number("end_col", record.end_col)
        .write_to(out_);
}

void JsonReporter::report_listing_end(const ListState& state) {
    JsonEvent()
        .word("type", "suite")
        .word("event", "completed")
        .number("tests", state.tests)
        .number("benchmarks", state.benchmarks)
        .number("total", state.tests + state.benchmarks)
        .number("ignored", state.ignored)
        .write_to(out_);
}

void JsonReporter::report_run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) {
    JsonEvent event;
    event.word("type", "suite").word("event", "started").number("test_count", test_count);
    if (shuffle_seed) event.number("shuffle_seed", *shuffle_seed);
    event.write_to(out_);
}

void JsonReporter::report_test_start(const TestRecord& record) {
    JsonEvent().word("type", "test").word("event", "started").text("name", record.name).write_to(out_);
}

void JsonReporter::report_long_running(const TestRecord& record) {
    JsonEvent().word("type", "test").word("event", "timeout").text("name", record.name).write_to(out_);
}

void JsonReporter::report_result(const TestRecord& record, const RunResult& result,
                                 std::optional<std::chrono::nanoseconds> exec_time, std::string_view output,
                                 const RunState& state) {
    JsonEvent event;
    // Unlike the started and timeout events, "name" comes before "event" here.
    event.word("type", "test").text("name", record.name).word("event", result_word(result.kind));
    if (exec_time) event.seconds("exec_time", *exec_time);
    if (!output.empty() && (result.kind != RunResult::Kind::Passed || state.show_output)) {
        event.text("stdout", output);
    }
    switch (result.kind) {
        case RunResult::Kind::FailedWithMessage: event.text("message", result.message.value_or("")); break;
        case RunResult::Kind::TimeLimitExceeded: event.word("reason", "time limit exceeded"); break;
        // An ignore message is optional; a record that has one gets it shown.
        case RunResult::Kind::Ignored:
            if (result.message) event.text("message", *result.message);
            break;
        case RunResult::Kind::Passed:
        case RunResult::Kind::Failed: break;
    }
    event.write_to(out_);
}

bool JsonReporter::report_run_end(const RunState& state) {
    JsonEvent event;
    event.word("type", "suite")
        .word("event", state.failed == 0 ? "ok" : "failed")
        .number("passed", state.passed)
        .number("failed", state.failed)
        .number("ignored", state.ignored)
        .number("measured", state.measured)
        .number("filtered_out", state.filtered_out);
    if (state.run_time) event.seconds("exec_time", *state.run_time);
    event.write_to(out_);
    return state.failed == 0;
}

}  // namespace runner
