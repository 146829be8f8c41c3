/*
 * Turns the progress of a listing or a test run into JSON, one object per line. Every reporting
 * method except report_tries builds its own JsonEvent, adds members in the order they appear on
 * the line, and ends with write_to on out_. The one thing carried from call to call here is
 * tries_, which report_tries fills and the next report_result empties, so the count must arrive
 * before the result it belongs to.
 */
#include "runner/report/json_writer.hpp"

#include <string>
#include <utility>

#include "runner/report/json_event.hpp"

namespace runner {

namespace {

// Three kinds share "failed"; report_result tells them apart by a further member. A
// TimeLimitExceeded result, for example, gives "failed" plus a "reason".
JsonWord result_word(RunResult::Kind kind) {
    switch (kind) {
        case RunResult::Kind::Passed: return "ok";
        case RunResult::Kind::Ignored: return "ignored";
        case RunResult::Kind::Failed:
        case RunResult::Kind::FailedWithMessage:
        case RunResult::Kind::TimeLimitExceeded: return "failed";
    }
    // Reached only by a value no case names; without it, control would run off the end of the
    // function.
    return "failed";
}

}  // namespace

JsonWriter::JsonWriter(ReportOutput& out) : out_(out) {}

void JsonWriter::report_listing_start() { JsonEvent().word("type", "suite").word("event", "discovery").write_to(out_); }

// `kind` is known only at run time, so it goes through text and is escaped. "ignore_message" is
// present even without a message, as an empty string.
void JsonWriter::report_listed_test(const TestRecord& record, std::string_view kind) {
    JsonEvent()
        .text("type", kind)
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

void JsonWriter::report_listing_end(const ListState& state) {
    JsonEvent()
        .word("type", "suite")
        .word("event", "completed")
        .number("tests", state.tests)
        .number("benchmarks", state.benchmarks)
        .number("total", state.tests + state.benchmarks)
        .number("ignored", state.ignored)
        .write_to(out_);
}

void JsonWriter::report_run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) {
    JsonEvent event;
    event.word("type", "suite").word("event", "started").number("test_count", test_count);
    // Tests for presence, not value: a seed of 0 is still written.
    if (shuffle_seed) event.number("shuffle_seed", *shuffle_seed);
    event.write_to(out_);
}

void JsonWriter::report_test_start(const TestRecord& record) {
    JsonEvent().word("type", "test").word("event", "started").text("name", record.name).write_to(out_);
}

void JsonWriter::report_long_running(const TestRecord& record) {
    JsonEvent().word("type", "test").word("event", "timeout").text("name", record.name).write_to(out_);
}

// Held until report_result takes it with std::exchange, which leaves nullopt, so a count of 3
// cannot reappear on the next test's line.
void JsonWriter::report_tries(const TestRecord&, const TestTries& tries) { tries_ = tries.made; }

void JsonWriter::report_result(const TestRecord& record, const RunResult& result,
                               std::optional<std::chrono::nanoseconds> exec_time, std::string_view output,
                               const RunState& state) {
    JsonEvent event;
    // Unlike the started and timeout events, "name" comes before "event" here.
    event.word("type", "test").text("name", record.name).word("event", result_word(result.kind));
    if (exec_time) event.seconds("exec_time", *exec_time);
    // Only in a run that tries a failing test again.
    if (const auto tries = std::exchange(tries_, std::nullopt)) event.number("tries", *tries);
    // A passed test's output needs show_output; other kinds show theirs whenever it is not empty.
    // A large output is only referenced until write_to below.
    if (!output.empty() && (result.kind != RunResult::Kind::Passed || state.show_output)) {
        event.output_text("stdout", output);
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

bool JsonWriter::report_run_end(const RunState& state) {
    JsonEvent event;
    // Both words are made into JsonWord before the choice, because its consteval constructor
    // cannot take a pointer picked at run time.
    event.word("type", "suite")
        .word("event", state.success() ? JsonWord("ok") : JsonWord("failed"))
        .number("passed", state.passed)
        .number("failed", state.failed)
        .number("ignored", state.ignored)
        .number("measured", state.measured)
        .number("filtered_out", state.filtered_out);
    if (state.run_time) event.seconds("exec_time", *state.run_time);
    event.write_to(out_);
    return state.success();
}

}  // namespace runner
