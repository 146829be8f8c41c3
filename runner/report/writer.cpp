/*
 * Shortens failure messages and notes to single lines for the reports.
 */
#include "runner/report/writer.hpp"
#include "runner/text/utf8.hpp"

namespace runner {

std::string FailureDetails::first_line_of(std::string_view message) {
    // Without a line feed, find gives npos and substr takes the whole message.
    std::string_view line = message.substr(0, message.find('\n'));
    if (line.size() <= first_line_limit) return std::string(line);
    // The mark comes on top of the limit, so a cut line can reach 4102 bytes.
    return std::string(utf8_cut(line, first_line_limit)) + " [...]";
}

// "note: values differ:" followed by more lines gives "values differ"; text without the prefix or
// colon is kept as it is.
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

}  // namespace runner
