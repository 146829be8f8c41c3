/*
 * Turns a report format into a concrete writer, held through the base class: make_run_writer for
 * running tests, make_list_writer for listing them. Both pass on the output by reference, and only
 * the pretty and terse writers also receive a WriterConfig.
 */
#include "runner/report/writers.hpp"

#include "runner/report/json_writer.hpp"
#include "runner/report/junit_writer.hpp"
#include "runner/report/pretty_writer.hpp"
#include "runner/report/terse_writer.hpp"

namespace runner {

std::unique_ptr<ReportWriter> make_run_writer(ReportFormat format, ReportOutput& out, const WriterConfig& config) {
    switch (format) {
        case ReportFormat::Pretty: return std::make_unique<PrettyWriter>(out, config);
        case ReportFormat::Terse: return std::make_unique<TerseWriter>(out, config);
        case ReportFormat::Json: return std::make_unique<JsonWriter>(out);
        case ReportFormat::Junit: return std::make_unique<JunitWriter>(out);
    }
    // Reached only when `format` holds none of the values handled above; the caller then gets a
    // null pointer.
    return nullptr;
}

std::unique_ptr<ReportWriter> make_list_writer(ReportFormat format, ReportOutput& out) {
    // Value-initialised, so a listing takes no settings from the caller.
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
