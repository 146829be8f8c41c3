#pragma once

// How a report's output fails: the one exception of the runner besides the
// failure protocol (a failed check ends its test, core/failure.hpp).
// Everything else returns its error: the platform an `Expected<T,
// std::error_code>`, the floors above it an `Expected<T, Diagnostic>`.
//
// A writer's write to its stream (report/output.cpp), the JUnit document
// growing in memory (report/junit_file_writer.cpp) and the --logfile file
// (run/log_file.cpp) throw it with the system's error. It stops the run:
// the run loop takes it from the writer on any thread and throws it again
// on the main thread when the run ends, where the runner reports it.

#include <string>
#include <system_error>

namespace runner {

// A std::system_error, so that the runner reports it as it reports the
// standard library's own, by its error code.
class OutputError : public std::system_error {
public:
    explicit OutputError(std::error_code code) : std::system_error(code) {}
    OutputError(std::error_code code, const std::string& what) : std::system_error(code, what) {}
};

}  // namespace runner
