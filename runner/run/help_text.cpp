/*
 * Builds the help screen as a single string and prints nothing itself. help_text() puts together
 * the usage line, a row for each listed entry of options_table, and a fixed closing text. Each row
 * comes from append_option_row(), which sets the option's names in a left column and has
 * wrap_piece() break the description into lines for the right one.
 */
#include "runner/run/help_text.hpp"

#include <vector>

#include "runner/run/option_table.hpp"

namespace runner::cli {

namespace {

// Descriptions start after 24 columns and take up to 54, so a wrapped line ends by column 78.
constexpr std::size_t help_indent = 24;
constexpr std::size_t help_width = 54;

// Returns a view into `text`, valid only as long as the text is. Text that is empty or all white
// space gives an empty view, and must leave early, before `first` is used in the arithmetic.
std::string_view trim(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// Packs the words of `piece` greedily into lines of at most help_width
// columns, appending them to `lines`.
void wrap_piece(std::string_view piece, std::vector<std::string>& lines) {
    // The newline is left out of this set because append_option_row() has already split the text
    // at newlines.
    constexpr std::string_view space = " \t\r\f\v";
    std::string line;
    std::size_t pos = 0;
    while (true) {
        const auto start = piece.find_first_not_of(space, pos);
        if (start == std::string_view::npos) break;
        auto end = piece.find_first_of(space, start);
        if (end == std::string_view::npos) end = piece.size();
        const std::string_view word = piece.substr(start, end - start);
        // A word that starts a line is taken without a look at its length, so one longer than
        // help_width stands uncut on a line of its own. Otherwise the 1 counts the joining space:
        // after 50 columns a word of 3 still fits, making 54, and a word of 4 starts a new line.
        if (line.empty()) {
            line = word;
        } else if (line.size() + 1 + word.size() <= help_width) {
            line += ' ';
            line += word;
        } else {
            lines.push_back(std::move(line));
            line = word;
        }
        pos = end;
    }
    // Hands over the last, unfinished line. A blank piece adds none, so blank lines inside a
    // description disappear.
    if (!line.empty()) lines.push_back(std::move(line));
}

void append_option_row(std::string& out, const OptionEntry& entry) {
    std::string row = "    ";
    if (entry.letter != '\0') {
        row += '-';
        row += entry.letter;
        row += entry.long_name.empty() ? " " : ", ";
    } else {
        // As wide as "-x, ", so that long names line up whether or not there is a letter.
        row += "    ";
    }
    if (!entry.long_name.empty()) {
        row += "--";
        row += entry.long_name;
        row += ' ';
    }
    row += entry.hint;
    // Names of 24 columns or more would touch or overrun the description, so it then starts on the
    // next line. At 23 columns one space is added and both share a line.
    if (row.size() < help_indent) {
        row.append(help_indent - row.size(), ' ');
    } else {
        row += '\n';
        row.append(help_indent, ' ');
    }

    std::vector<std::string> lines;
    std::string_view description = trim(entry.help);
    while (true) {
        // A newline in the table's text forces a break. At the last piece `newline` is npos, which
        // makes substr take all that is left before the loop ends.
        const auto newline = description.find('\n');
        wrap_piece(description.substr(0, newline), lines);
        if (newline == std::string_view::npos) break;
        description.remove_prefix(newline + 1);
    }
    // The first line follows the padding already in the row; only later lines need their own.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i != 0) {
            row += '\n';
            row.append(help_indent, ' ');
        }
        row += lines[i];
    }
    out += row;
    out += '\n';
}

// Broken into lines by hand and added as it is: wrap_piece() would lose its indentation.
constexpr std::string_view long_help =
    "The FILTER string is tested against the name of all tests, and only those\n"
    "tests whose names contain the filter are run. Multiple filter strings may\n"
    "be passed, which will run all tests matching any of the filters.\n"
    "\n"
    "By default, all tests are run in parallel. This can be altered with the\n"
    "--test-threads flag when running tests (set it to 1).\n"
    "\n"
    "By default, the tests are run in alphabetical order. Use --shuffle to run\n"
    "the tests in random order. Pass the generated \"shuffle seed\" to\n"
    "--shuffle-seed to run the tests in the same order again. Note that\n"
    "--shuffle and --shuffle-seed do not affect whether the tests are run in\n"
    "parallel.\n"
    "\n"
    "All tests have their standard output and standard error captured by default.\n"
    "This can be overridden with the --no-capture flag to a value other than \"0\".\n"
    "Logging is not captured by default.\n"
    "\n"
    "Test Attributes:\n"
    "\n"
    "    `TestRecord` - Registers a function as a test to be run. The function\n"
    "                   takes no arguments.\n"
    "    `bench` - Registers a function as a benchmark to be run. The function\n"
    "              takes one argument, the timer that measures it.\n"
    "    `should_panic` - The test passes only if its function fails (a check that\n"
    "                     does not hold, or an exception). An expected text may be\n"
    "                     given, which the failure message must contain:\n"
    "                     `expected_panic_text = \"foo\"`.\n"
    "    `ignore` - The test is skipped in normal test runs. Running with\n"
    "               --ignored or --include-ignored runs it.\n";

}  // namespace

std::string help_text(std::string_view program) {
    std::string out = "Usage: ";
    out += program;
    out += " [OPTIONS] [FILTERS...]\n\nOptions:\n";
    for (const OptionEntry& entry : options_table) {
        // Entries not marked as listed stay in the table but are left out of the screen.
        if (entry.listed) append_option_row(out, entry);
    }
    out += "\n\n";
    out += long_help;
    return out;
}

}  // namespace runner::cli
