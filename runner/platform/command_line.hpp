#pragma once

// A Windows program receives its arguments as one command line, which its C
// runtime splits. The split is a plain function, built and tested
// everywhere.

#include <string>
#include <string_view>
#include <vector>

namespace runner::platform {

// Splits `line` as the Microsoft C runtime splits a command line into argv:
// the program name runs to the first space or tab outside quotation marks,
// which toggle and are dropped, with no escapes; every later argument is
// separated by spaces and tabs outside quotation marks, where 2n backslashes
// before a quotation mark stand for n backslashes and the mark toggles the
// quoting, 2n+1 for n and a literal mark, and, inside quotes, two marks in a
// row for one literal mark. Backslashes before anything else are literal.
std::vector<std::u16string> split_command_line(std::u16string_view line);

// The command line that split_command_line turns into `program` and then
// `args`: an argument holding blanks or quotes is quoted, with its quotes and
// the backslashes before them (and before the closing quote) escaped; the
// program name is quoted whole when it holds blanks, as the runtime takes
// argv[0] up to the next quote without escapes (a program name cannot hold
// a quote on Windows). UTF-8 in and out.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& args);

}  // namespace runner::platform
