#pragma once

// Per-thread output capture. While an OutputCapture is installed, std::cout,
// std::cerr and std::clog route every write to the capture buffer of the
// writing thread, when that thread has one, and to the real stream otherwise.
// Capture buffers belong to one thread each; nothing else ever writes into
// them, so no lock is needed.

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace runner {

// Installs the routing on the standard C++ streams and a terminate handler
// that writes the current thread's captured output to standard output before
// the process dies. Restores both when destroyed. Created by the runner's entry on
// the main thread, while no test thread exists.
class OutputCapture {
public:
    OutputCapture();
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Starts capturing the calling thread's output into a fresh buffer.
void begin_thread_capture();
// Stops capturing on the calling thread and returns what was captured.
std::string end_thread_capture();
// The calling thread's captured output so far (empty when not capturing).
std::string_view thread_captured_output();

// The name under which the calling thread runs tests ("main" for the main
// thread, the test's name for a test thread); shown in failure reports.
void set_current_thread_name(std::string name);
std::string_view current_thread_name();

}  // namespace runner
