/*
 * Builds a JUnit XML report in memory while tests run. Each result is written to the body as a
 * finished testcase, but the opening tags need totals known only at the end, so they are made last
 * and document() puts them in front. Failure details and earlier tries arrive before their result
 * and wait for it under the test's name. Either report_run_end or end_interrupted closes the
 * report through finish(), which also accounts for tests that were cut short or never began.
 */
#include "runner/report/junit_file_writer.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "runner/platform/signals.hpp"
#include "runner/report/output_error.hpp"
#include "runner/text/escape.hpp"
#include "runner/text/seconds.hpp"
#include "runner/text/utc_time.hpp"
#include "runner/text/utf8.hpp"

namespace runner {

namespace {

// ` name="value"`, the value escaped.
std::string attribute(std::string_view name, std::string_view value) {
    // The leading space lets calls be joined directly after an element name. Only the value is
    // escaped, so `name` must already be a valid attribute name; the callers here pass literals.
    std::string text = " ";
    text += name;
    text += "=\"";
    text += xml_attribute(value);
    text += '"';
    return text;
}

// `text` whole when it is at most text_limit bytes long; else its start
// and its end, each half of that and cut at a line end when one is near,
// with a line between them saying how many bytes were left out.
void write_bounded_text(std::string_view text, const TextSink& sink) {
    if (text.size() <= JunitFileWriter::text_limit) {
        write_xml_text(text, sink);
        return;
    }
    constexpr std::size_t half = JunitFileWriter::text_limit / 2;
    // How far back from a cut a line end is looked for.
    constexpr std::size_t line_reach = 4096;
    // Both cuts go through utf8_sequence_start so that no multi-byte character is split between a
    // kept part and the gap.
    std::size_t head_end = utf8_sequence_start(text, half);
    // The search starts one byte before the cut, so a line feed just there leaves the cut where it
    // is. With a cut at 10000, the furthest line feed accepted is at 5904, which shortens the head
    // to 5905 bytes.
    if (const std::size_t line_end = text.rfind('\n', head_end - 1);
        line_end != std::string_view::npos && head_end - line_end <= line_reach) {
        head_end = line_end + 1;
    }
    std::size_t tail_start = utf8_sequence_start(text, text.size() - half);
    // Here the search goes forward, so the tail too can only get shorter. The last condition
    // refuses a line feed that is the final byte of the text, which would leave an empty tail.
    if (const std::size_t line_end = text.find('\n', tail_start);
        line_end != std::string_view::npos && line_end + 1 - tail_start <= line_reach && line_end + 1 < text.size()) {
        tail_start = line_end + 1;
    }
    const std::string_view head = text.substr(0, head_end);
    write_xml_text(head, sink);
    // Puts the gap line on a line of its own even when the head was cut in mid-line. The count is
    // taken after both cuts have moved and is in bytes of the unescaped text.
    std::string gap = head.ends_with('\n') ? "" : "\n";
    gap += "[... " + std::to_string(tail_start - head_end) + " bytes left out ...]\n";
    sink(gap);
    write_xml_text(text.substr(tail_start), sink);
}

// The `message` of a failed test's <failure>: what its first note says the
// failure differs in, else the first line of the failure's message.
const std::string& failure_message(const FailureDetails& details) {
    // Returns a reference into `details`, which must therefore outlive its use.
    return details.headline.empty() ? details.first_line : details.headline;
}

// Shared by the two outer elements so that both show the same totals.
std::string count_attributes(std::size_t tests, std::size_t failures, std::size_t errors) {
    return attribute("tests", std::to_string(tests)) + attribute("failures", std::to_string(failures)) +
           attribute("errors", std::to_string(errors));
}

}  // namespace

JunitFileWriter::JunitFileWriter(JunitFileConfig config) : config_(std::move(config)) {}

// The start time serves an interrupted run, and a finished one whose state brings no run time.
void JunitFileWriter::report_run_start(std::size_t, std::optional<std::uint64_t> shuffle_seed) {
    shuffle_seed_ = shuffle_seed;
    run_started_ = config_.now();
}

// started_ holds the tests now in progress: report_result takes them out again, and finish()
// reports those still there as cut short. Names are also remembered for good, but only when there
// is a selection to compare them with at the end.
void JunitFileWriter::report_test_start(const TestRecord& record) {
    started_.push_back({record, config_.now()});
    if (!config_.selected.empty()) ever_started_.emplace(record.name);
}

// Only one set of details waits at a time, and a later call replaces it. The name is stored with
// it so that report_result can tell whose it is.
void JunitFileWriter::report_failure_details(const TestRecord& record, const FailureDetails& details) {
    pending_details_.emplace(std::string(record.name), details);
}

void JunitFileWriter::report_tries(const TestRecord& record, const TestTries& tries) {
    if (!tries.failed.empty()) pending_tries_.emplace(std::string(record.name), tries.failed);
}

void JunitFileWriter::write(std::string_view text) {
    // Into memory: a failure here is memory running out, which the run
    // cannot survive anyway.
    std::FILE* const body = body_.get();
    // A body that could not be opened shows up here, at the first write, with the error kept from
    // opening it.
    if (body == nullptr) throw OutputError(body_.open_error(), "JUnit file");
    if (std::fwrite(text.data(), 1, text.size(), body) != text.size()) {
        throw OutputError(std::make_error_code(std::errc::not_enough_memory), "JUnit file");
    }
}

// Leaves the tag open: the caller must go on with "/>" or ">". Every testcase starts here, which
// keeps tests_ equal to the number of elements written.
void JunitFileWriter::write_testcase_head(std::string_view name, std::chrono::nanoseconds time) {
    ++tests_;
    write("    <testcase" + attribute("name", name) + attribute("classname", config_.suite_name) +
          attribute("time", shortest_seconds(time)));
}

// `<element attributes>text more_text notes</element>`, the texts escaped
// and joined, each after a line feed when the one before does not end in
// one; or an empty element when all are empty.
void JunitFileWriter::write_text_element(std::string_view element, std::string_view attributes, std::string_view text,
                                         std::string_view more_text, std::string_view notes) {
    std::string open = "      <";
    open += element;
    open += attributes;
    if (text.empty() && more_text.empty() && notes.empty()) {
        write(open + "/>\n");
        return;
    }
    write(open + ">");
    const auto sink = [this](std::string_view piece) { write(piece); };
    // Starts as true so that nothing is put before the first part. The parts "a", "note: b\n" and
    // "c" come out as "a\nnote: b\nc": a line feed is added after "a", but not after the note,
    // which has its own.
    bool ends_line = true;
    for (const std::string_view part : {text, more_text, notes}) {
        if (part.empty()) continue;
        if (!ends_line) write("\n");
        // The size limit applies to each part by itself, so a huge output cannot push out the
        // notes after it.
        write_bounded_text(part, sink);
        ends_line = part.back() == '\n';
    }
    write("</");
    write(element);
    write(">\n");
}

void JunitFileWriter::report_result(const TestRecord& record, const RunResult& result,
                                    std::optional<std::chrono::nanoseconds> exec_time, std::string_view output,
                                    const RunState&) {
    const auto start =
        std::find_if(started_.begin(), started_.end(), [&](const Started& s) { return s.record.name == record.name; });
    // A result without a matching start is accepted; there is then nothing to remove.
    if (start != started_.end()) started_.erase(start);
    FailureDetails details;
    if (pending_details_ && pending_details_->first == record.name) details = std::move(pending_details_->second);
    // Cleared even when the name did not match, so that details of one test can never end up on a
    // later one. The tries below follow the same rule.
    pending_details_.reset();
    std::vector<FailedTry> failed_tries;
    if (pending_tries_ && pending_tries_->first == record.name) failed_tries = std::move(pending_tries_->second);
    pending_tries_.reset();

    write_testcase_head(record.name, exec_time.value_or(std::chrono::nanoseconds::zero()));
    // A pass with nothing to show becomes a single self-closed element. Earlier failed tries rule
    // that out, since they need a place inside the testcase.
    if (result.kind == RunResult::Kind::Passed && output.empty() && failed_tries.empty()) {
        write("/>\n");
        return;
    }
    write(">\n");
    switch (result.kind) {
        case RunResult::Kind::Passed: break;
        case RunResult::Kind::Failed: {
            ++failures_;
            // No message when the test printed its failure without raising
            // one and left no note.
            const std::string& message = failure_message(details);
            write_text_element("failure",
                               (message.empty() ? std::string() : attribute("message", message)) +
                                   attribute("type", details.timed_out ? "timeout" : "assert"),
                               output, {}, details.notes);
            break;
        }
        case RunResult::Kind::FailedWithMessage: {
            // The runner's message follows the output, as on the console.
            ++failures_;
            // value_or returns a temporary; binding it to a const reference keeps it alive to the
            // end of this block.
            const std::string& message = result.message.value_or(std::string());
            write_text_element(
                "failure", attribute("message", FailureDetails::first_line_of(message)) + attribute("type", "assert"),
                output, "note: " + message + "\n", details.notes);
            break;
        }
        case RunResult::Kind::TimeLimitExceeded:
            ++failures_;
            write_text_element("failure", attribute("message", "time limit exceeded") + attribute("type", "timeout"),
                               output, {}, details.notes);
            break;
        case RunResult::Kind::Ignored:
            ++skipped_;
            // The output is not passed here; it still gets its own system-out element below.
            write_text_element("skipped", attribute("message", result.message.value_or("ignored")), {});
            break;
    }
    write_failed_tries(result, failed_tries);
    // For a failure this repeats the text already in its failure element; for a passed or ignored
    // test it is the only place where the output appears.
    if (!output.empty()) write_text_element("system-out", {}, output);
    write("    </testcase>\n");
}

// The final result picks the element for all earlier tries. None of them touches the counters: a
// test that fails twice and then passes adds 1 to tests, 0 to failures, and two flakyFailure
// elements.
void JunitFileWriter::write_failed_tries(const RunResult& result, const std::vector<FailedTry>& tries) {
    const std::string_view element = result.kind == RunResult::Kind::Passed ? "flakyFailure" : "rerunFailure";
    for (const FailedTry& failed : tries) {
        const bool timeout = failed.result.kind == RunResult::Kind::TimeLimitExceeded || failed.details.timed_out;
        // As the message of a failure of the test's own says it.
        const std::string message = failed.result.kind == RunResult::Kind::Failed && !failed.details.headline.empty()
                                        ? failed.details.headline
                                        : failed.first_line();
        write("      <");
        write(element);
        write(attribute("message", message) + attribute("type", timeout ? "timeout" : "assert") + ">\n");
        // The failure's text as a failure of the test's own shows it.
        const std::string runner_note = failed.result.kind == RunResult::Kind::FailedWithMessage
                                            ? "note: " + failed.result.message.value_or(std::string()) + "\n"
                                            : std::string();
        // Written even when all three texts are empty, as an empty stackTrace element.
        write_text_element("stackTrace", {}, failed.output, runner_note, failed.details.notes);
        if (!failed.output.empty()) write_text_element("system-out", {}, failed.output);
        write("      </");
        write(element);
        write(">\n");
    }
}

// Tests still in progress or never begun are reported as skipped, with wording for a run that
// stopped at its first failure. When there are none, these messages go unused.
bool JunitFileWriter::report_run_end(const RunState& state) {
    finish("skipped", {}, "cut short: the run stopped at its first failure (fail-fast)",
           "not started: the run stopped at its first failure (fail-fast)",
           state.run_time.value_or(config_.now() - run_started_));
    return state.failed == 0;
}

// Unlike a fail-fast stop, this reports tests in progress as errors, while those not yet started
// still count as skipped.
void JunitFileWriter::end_interrupted(int signal) {
    const std::string name = platform::stop_signal_name(signal);
    finish("error", "interrupted", "cut short by " + name + ": the run was interrupted before this test ended",
           "not started: the run was interrupted by " + name + " before this test started",
           config_.now() - run_started_);
}

void JunitFileWriter::finish(std::string_view element, std::string_view type, const std::string& message,
                             const std::string& not_started, std::chrono::nanoseconds run_time) {
    // The first ending wins. A second call would otherwise write the tests that never started, and
    // count them, twice.
    if (finished_) return;
    const auto now = config_.now();
    for (const Started& test : started_) {
        // A test that was cut short has no measured time, so it gets the time from its start until
        // now.
        write_testcase_head(test.record.name, now - test.at);
        write(">\n");
        std::string attributes = attribute("message", message);
        if (!type.empty()) attributes += attribute("type", type);
        write_text_element(element, attributes, {});
        write("    </testcase>\n");
        if (element == "error") {
            ++errors_;
        } else {
            ++skipped_;
        }
    }
    started_.clear();
    // Say 5 tests were selected, 3 have ended and 1 is in progress: the loop above writes the
    // fourth and this one the fifth, so the total is 5. After an interruption that adds 1 error
    // and 1 skipped, after a fail-fast stop 2 skipped.
    for (const std::string& name : config_.selected) {
        if (ever_started_.contains(name)) continue;
        write_testcase_head(name, std::chrono::nanoseconds::zero());
        write(">\n");
        write_text_element("skipped", attribute("message", not_started), {});
        write("    </testcase>\n");
        ++skipped_;
    }

    // From here on the counters must not change: the loops above had to add their testcases before
    // the totals go into the head.
    const std::string time = attribute("time", shortest_seconds(run_time));
    head_ = R"(<?xml version="1.0" encoding="UTF-8"?>)";
    head_ += '\n';
    head_ += "<testsuites" + count_attributes(tests_, failures_, errors_) + time + ">\n";
    head_ += "  <testsuite" + attribute("name", config_.suite_name) + count_attributes(tests_, failures_, errors_) +
             attribute("skipped", std::to_string(skipped_)) + time +
             attribute("timestamp", utc_timestamp(config_.started_at)) + attribute("hostname", config_.host_name) +
             ">\n";
    head_ += "    <properties>\n";
    const auto property = [this](std::string_view name, std::string_view value) {
        head_ += "      <property" + attribute("name", name) + attribute("value", value) + "/>\n";
    };
    if (shuffle_seed_) property("shuffle_seed", std::to_string(*shuffle_seed_));
    property("test_threads", std::to_string(config_.worker_count));
    for (const auto& [name, value] : config_.properties) property(name, value);
    head_ += "    </properties>\n";
    tail_ = "  </testsuite>\n</testsuites>\n";
    // Set last, so a write that throws above leaves document() empty instead of giving out half a
    // report.
    finished_ = true;
}

// Empty until the report is finished. The pieces are views into the writer's own strings and body,
// so the writer must stay alive and unchanged while they are used; joined in order they form the
// whole document.
std::vector<std::string_view> JunitFileWriter::document() {
    if (!finished_) return {};
    std::vector<std::string_view> pieces = body_.pieces();
    pieces.insert(pieces.begin(), head_);
    pieces.push_back(tail_);
    return pieces;
}

}  // namespace runner
