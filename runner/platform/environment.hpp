#pragma once

// What the process received at its start: environment variables and the
// command line, as UTF-8.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runner::platform {

// The value of the environment variable `name`; nullopt when it is not set.
// The bytes are the system's: on POSIX whatever the variable holds, on
// Windows its UTF-16 value in UTF-8, where a lone surrogate (ill-formed
// UTF-16) comes out as the three bytes generalized UTF-8 gives it, which no
// UTF-8 check accepts. Either way a value that is not Unicode text is one
// that is not well-formed UTF-8.
std::optional<std::string> environment_variable(std::string_view name);

// The program's arguments, its name first: on POSIX `argv` itself; on
// Windows, when `argv` is the one `main` received, the UTF-16 command line
// split as the C runtime splits it, in UTF-8 (that `argv` is in the ANSI
// code page, which cannot hold every name); any other `argv` is taken as
// the UTF-8 it is.
std::vector<std::string> command_line_arguments(int argc, const char* const* argv);

// The environment variables that may name the user's home directory to the
// system's tools: HOME, and on Windows USERPROFILE as well (listed first).
std::vector<std::string_view> home_variable_names();

}  // namespace runner::platform
