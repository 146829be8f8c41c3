#pragma once

// What the tool does differently on each system, and nothing else:
// system_posix.cpp for POSIX, system_windows.cpp for Windows, chosen by the
// build. The rest of the tool asks here instead of testing the system.

#include <span>
#include <string_view>

namespace kivo {

// Makes standard output and standard error carry bytes as they are: on
// Windows "\n" would otherwise become "\r\n", so the output differs from
// every other system's. Nothing to do on POSIX.
void use_binary_standard_streams();

// The variables that may name the folder holding .zeb when ZEB_HOME does
// not, in the order they are read: HOME, and on Windows then USERPROFILE,
// which is where Windows keeps a user's files.
std::span<const std::string_view> home_variables();

// What to set when no state directory can be found, for the error that
// says so: "set ZEB_HOME (or ...)".
std::string_view state_dir_variables_hint();

// Where the state lives, the last line of `kivo live --help`, with its
// line end.
std::string_view state_dir_help();

}  // namespace kivo
