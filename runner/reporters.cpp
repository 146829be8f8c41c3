/*
 * Builds the formatter that matches a report format and hands it to the caller as an owning
 * pointer. A run passes its settings on to the pretty and terse reporters, a listing gives them
 * default ones, and the JSON and JUnit reporters get the output alone.
 */
#include "runner/json_reporter.hpp"
#include "runner/junit_reporter.hpp"
#include "runner/pretty_reporter.hpp"
#include "runner/report_formatter.hpp"
#include "runner/terse_reporter.hpp"

namespace runner {

std::unique_ptr<ReportFormatter> make_run_reporter(ReportFormat format, ReportOutput& out,
                                                   const ReporterSettings& settings) {
    switch (format) {
        case ReportFormat::Pretty: return std::make_unique<PrettyReporter>(out, settings);
        case ReportFormat::Terse: return std::make_unique<TerseReporter>(out, settings);
        case ReportFormat::Json: return std::make_unique<JsonReporter>(out);
        case ReportFormat::Junit: return std::make_unique<JunitReporter>(out);
    }
    // No default case above: a value that matches no enumerator falls through to this null
    // pointer.
    return nullptr;
}

std::unique_ptr<ReportFormatter> make_list_reporter(ReportFormat format, ReportOutput& out) {
    // Default settings stand in because this function has no settings parameter.
    const ReporterSettings plain{};
    switch (format) {
        // A JUnit document has no listing of its own.
        case ReportFormat::Pretty:
        case ReportFormat::Junit: return std::make_unique<PrettyReporter>(out, plain);
        case ReportFormat::Terse: return std::make_unique<TerseReporter>(out, plain);
        case ReportFormat::Json: return std::make_unique<JsonReporter>(out);
    }
    return nullptr;
}

}  // namespace runner
