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

}  // namespace runner::platform
