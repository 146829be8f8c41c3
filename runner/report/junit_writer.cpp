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
    // A time-limited test shows only its timeout failure and an ignored one
    // shows nothing, so their output is not kept.
    const bool output_shown =
        result.kind != RunResult::Kind::TimeLimitExceeded && result.kind != RunResult::Kind::Ignored;
    entries_.push_back(Entry{record, result, exec_time.value_or(std::chrono::nanoseconds::zero()),
                             output_shown ? std::string(output) : std::string()});
}

bool JunitWriter::report_run_end(const RunState& state) {
    std::string doc;
    doc.reserve(256 + entries_.size() * 128);
    doc += "<testsuites>";
    doc += R"(<testsuite name="test" package="test" id="0" errors="0" failures=")";
    doc += std::to_string(state.failed);
    doc += R"(" tests=")";
    doc += std::to_string(state.total);
    doc += R"(" skipped=")";
    doc += std::to_string(state.ignored);
    // The space before ">" is part of the format.
    doc += R"(" >)";
    for (const Entry& entry : entries_) append_testcase(doc, entry, state.show_output);
    doc += "<system-out/><system-err/></testsuite></testsuites>\n";
    entries_.clear();
    out_.write(doc);
    return state.failed == 0;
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

void JunitWriter::append_testcase(std::string& doc, const Entry& entry, bool show_output) {
    const RunResult::Kind kind = entry.result.kind;
    if (kind == RunResult::Kind::Ignored) return;

    const auto [class_name, name] = junit_class_and_name(entry.record);
    doc += R"(<testcase classname=")";
    doc += xml_attribute(class_name);
    doc += R"(" name=")";
    doc += xml_attribute(name);
    doc += R"(" time=")";
    doc += shortest_seconds(entry.time);
    doc += '"';

    switch (kind) {
        case RunResult::Kind::Passed:
            if (entry.output.empty() || !show_output) {
                doc += "/>";
                return;
            }
            doc += "><system-out>";
            doc += to_cdata(entry.output);
            doc += "</system-out></testcase>";
            return;
        case RunResult::Kind::Failed:
        case RunResult::Kind::FailedWithMessage:
            doc += '>';
            if (kind == RunResult::Kind::Failed) {
                doc += R"(<failure type="assert"/>)";
            } else {
                doc += R"(<failure message=")";
                doc += xml_attribute(entry.result.message.value_or(""));
                doc += R"(" type="assert"/>)";
            }
            if (!entry.output.empty()) {
                doc += "<system-out>";
                doc += to_cdata(entry.output);
                doc += "</system-out>";
            }
            doc += "</testcase>";
            return;
        case RunResult::Kind::TimeLimitExceeded:
            doc += R"(><failure type="timeout"/></testcase>)";
            return;
        case RunResult::Kind::Ignored: return;
    }
}

}  // namespace runner
