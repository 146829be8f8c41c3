#include "runner/report/writer.hpp"
#include "runner/report/json_writer.hpp"
#include "runner/report/junit_writer.hpp"
#include "runner/report/pretty_writer.hpp"
#include "runner/report/terse_writer.hpp"
#include "runner/text/utf8.hpp"

namespace runner {

std::string FailureDetails::first_line_of(std::string_view message) {
    std::string_view line = message.substr(0, message.find('\n'));
    if (line.size() <= first_line_limit) return std::string(line);
    return std::string(utf8_cut(line, first_line_limit)) + " [...]";
}

std::string FailureDetails::headline_of(std::string_view notes) {
    std::string_view line = notes.substr(0, notes.find('\n'));
    constexpr std::string_view prefix = "note: ";
    if (line.starts_with(prefix)) line.remove_prefix(prefix.size());
    if (line.ends_with(':')) line.remove_suffix(1);
    return first_line_of(line);
}

std::string FailedTry::first_line() const {
    switch (result.kind) {
        case RunResult::Kind::FailedWithMessage: return FailureDetails::first_line_of(result.message.value_or(""));
        case RunResult::Kind::TimeLimitExceeded: return "time limit exceeded";
        case RunResult::Kind::Failed:
        case RunResult::Kind::Passed:
        case RunResult::Kind::Ignored: break;
    }
    // A test can print its failure without raising one.
    return details.first_line.empty() ? std::string("failed") : details.first_line;
}

std::unique_ptr<ReportWriter> make_run_writer(ReportFormat format, ReportOutput& out, const WriterConfig& config) {
    switch (format) {
        case ReportFormat::Pretty: return std::make_unique<PrettyWriter>(out, config);
        case ReportFormat::Terse: return std::make_unique<TerseWriter>(out, config);
        case ReportFormat::Json: return std::make_unique<JsonWriter>(out);
        case ReportFormat::Junit: return std::make_unique<JunitWriter>(out);
    }
    return nullptr;
}

std::unique_ptr<ReportWriter> make_list_writer(ReportFormat format, ReportOutput& out) {
    const WriterConfig plain{};
    switch (format) {
        // A JUnit document has no listing of its own.
        case ReportFormat::Pretty:
        case ReportFormat::Junit: return std::make_unique<PrettyWriter>(out, plain);
        case ReportFormat::Terse: return std::make_unique<TerseWriter>(out, plain);
        case ReportFormat::Json: return std::make_unique<JsonWriter>(out);
    }
    return nullptr;
}

}  // namespace runner
