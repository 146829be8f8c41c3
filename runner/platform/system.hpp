#pragma once

// Facts about the system the runner is built for, as values: code and tests
// that differ between systems only in a value ask here instead of choosing
// text by the preprocessor. Each system's answers are in a file of its own
// (system_posix.cpp, system_windows.cpp), which the build chooses.

#include <system_error>

namespace runner::platform {

// Whether this is a Windows build: paths of UTF-16 names, cmd.exe, job
// objects and exit statuses instead of signals.
bool on_windows() noexcept;

// The error the system gives for a path whose directory is missing: ENOENT
// on POSIX, ERROR_PATH_NOT_FOUND (not ERROR_FILE_NOT_FOUND) on Windows.
std::error_code missing_directory_error() noexcept;

}  // namespace runner::platform
