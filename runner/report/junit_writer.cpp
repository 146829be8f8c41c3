#include "runner/report/junit_writer.hpp"

#include <string>
#include <utility>

#include "runner/text/escape.hpp"
#include "runner/text/seconds.hpp"

namespace runner {

JunitWriter::JunitWriter(ReportOutput& out) : out_(out) {}

// The declaration goes out at once, with no line feed: the rest of the
// document follows it on the same line at run end.
void JunitWriter::report_run_start(std::size_t, std::optional<std::uint64_t>) {
    out_.write(R"(<?xml version="1.0" encoding="UTF-8"?>)");
}

void JunitWriter::report_result(const TestRecord& record, const RunResult& result,
                                std::optional<std::chrono::nanoseconds> exec_time, std::string_view output,
                                const RunState&) {
    entries_.push_back(Entry{record, result, exec_time.value_or(std::chrono::nanoseconds::zero()), output.size()});
}

// The output of each entry, in entry order, from where the run loop keeps
// it: every delivered test in the list of its kind, in arrival order, and a
// failure with a message of the runner's with "note: <message>" after its
// output. Time-limited and ignored tests never show theirs.
class JunitWriter::KeptOutputs {
public:
    explicit KeptOutputs(const RunState& state) : state_(state) {}

    std::string_view next(const Entry& entry) {
        switch (entry.result.kind) {
            case RunResult::Kind::Passed: return take(state_.successes, passed_, entry);
            case RunResult::Kind::Failed:
            case RunResult::Kind::FailedWithMessage: return take(state_.failures, failed_, entry);
            case RunResult::Kind::Ignored:
            case RunResult::Kind::TimeLimitExceeded: break;
        }
        return {};
    }

private:
    static std::string_view take(const std::vector<TestOutput>& list, std::size_t& at, const Entry& entry) {
        if (at >= list.size()) return {};
        const std::string_view output = list[at++].second;
        return output.substr(0, entry.output_size);
    }

    const RunState& state_;
    std::size_t passed_ = 0;
    std::size_t failed_ = 0;
};

bool JunitWriter::report_run_end(const RunState& state) {
    // Written in pieces, the outputs straight from the state, while no one
    // else may write to the stream.
    const auto hold = out_.hold();
    std::string head = "<testsuites>";
    head += R"(<testsuite name="test" package="test" id="0" errors="0" failures=")";
    head += std::to_string(state.failed);
    head += R"(" tests=")";
    head += std::to_string(state.total);
    head += R"(" skipped=")";
    head += std::to_string(state.ignored);
    // The space before ">" is part of the format.
    head += R"(" >)";
    out_.write(head);
    KeptOutputs outputs(state);
    for (const Entry& entry : entries_) write_testcase(entry, outputs.next(entry), state.show_output);
    out_.write("<system-out/><system-err/></testsuite></testsuites>\n");
    entries_.clear();
    return state.success();
}

// Every kind maps to a class name of its own word. Names are written as
// registered: this runner's test names carry no module path to split off.
std::pair<std::string_view, std::string_view> JunitWriter::junit_class_and_name(const TestRecord& record) {
    switch (record.kind) {
        case TestKind::Unit: return {"unit", record.name};
        case TestKind::Integration: return {"integration", record.name};
        case TestKind::Doc: return {"doc", record.name};
        case TestKind::Unclassified: return {"unclassified", record.name};
    }
    return {"unclassified", record.name};
}

void JunitWriter::write_testcase(const Entry& entry, std::string_view output, bool show_output) {
    const RunResult::Kind kind = entry.result.kind;
    if (kind == RunResult::Kind::Ignored) return;

    const auto [class_name, name] = junit_class_and_name(entry.record);
    std::string element = R"(<testcase classname=")";
    element += xml_attribute(class_name);
    element += R"(" name=")";
    element += xml_attribute(name);
    element += R"(" time=")";
    element += shortest_seconds(entry.time);
    element += '"';
    const auto write_system_out = [&] {
        out_.write("<system-out>");
        write_cdata(output, [this](std::string_view piece) { out_.write(piece); });
        out_.write("</system-out>");
    };

    switch (kind) {
        case RunResult::Kind::Passed:
            if (output.empty() || !show_output) {
                element += "/>";
                out_.write(element);
                return;
            }
            element += '>';
            out_.write(element);
            write_system_out();
            out_.write("</testcase>");
            return;
        case RunResult::Kind::Failed:
        case RunResult::Kind::FailedWithMessage:
            element += '>';
            if (kind == RunResult::Kind::Failed) {
                element += R"(<failure type="assert"/>)";
            } else {
                element += R"(<failure message=")";
                element += xml_attribute(entry.result.message.value_or(""));
                element += R"(" type="assert"/>)";
            }
            out_.write(element);
            if (!output.empty()) write_system_out();
            out_.write("</testcase>");
            return;
        case RunResult::Kind::TimeLimitExceeded:
            element += R"(><failure type="timeout"/></testcase>)";
            out_.write(element);
            return;
        case RunResult::Kind::Ignored: return;
    }
}

}  // namespace runner
