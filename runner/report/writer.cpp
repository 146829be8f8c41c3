#include "runner/report/writer.hpp"
#include "runner/report/json_writer.hpp"
#include "runner/report/junit_writer.hpp"
#include "runner/report/pretty_writer.hpp"
#include "runner/report/terse_writer.hpp"

namespace runner {

std::string FailureDetails::first_line_of(std::string_view message) {
    std::string_view line = message.substr(0, message.find('\n'));
    if (line.size() <= first_line_limit) return std::string(line);
    // Back to the start of a character: a UTF-8 continuation byte is
    // 10xxxxxx.
    std::size_t cut = first_line_limit;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    return std::string(line.substr(0, cut)) + " [...]";
}

std::string FailureDetails::headline_of(std::string_view notes) {
    std::string_view line = notes.substr(0, notes.find('\n'));
    constexpr std::string_view prefix = "note: ";
    if (line.starts_with(prefix)) line.remove_prefix(prefix.size());
    if (line.ends_with(':')) line.remove_suffix(1);
    return first_line_of(line);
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
