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

// A failure report in three parts: the lines before the message, the
// message, which the failure that was thrown shares, and the lines after it.
struct HeldFailureReport {
    std::string head;
    std::shared_ptr<std::string> message;
    std::string tail;
};

// Keeps `report` for the calling thread's captured output at the point it
// has reached, and puts it there when the capture is next read or ended,
// or another report is held back; what the thread prints in between comes
// after it. Until then the failing test unwinds and frees what it held
// (such as a tool's output that the message repeats), and when nothing else
// shares the message by then, the report is made in the message's own
// buffer. False, keeping nothing, when the thread does not capture.
bool hold_back_failure_report(HeldFailureReport report);

// Starts capturing the calling thread's output into a fresh buffer.
void begin_thread_capture();
// Stops capturing on the calling thread and returns what was captured.
std::string end_thread_capture();
// The calling thread's captured output so far (empty when not capturing).
std::string_view thread_captured_output();

// Notes that explain the failure of the test the calling thread runs, beyond
// its failure report (the live suite's: how its tool ran and ended, what it
// printed, how an answer differs from the expected one). They are kept apart
// from the captured output: the runner decides whether they are shown there
// (KIVO_TEST_EXPLAIN), and keeps them with the test's result either way.
// Each call adds one block of lines; a block without a final line end gets
// one.
void add_failure_notes(std::string_view notes);
// Every note added on the calling thread since the last call, taken away.
std::string take_failure_notes();

// Marks a failure of the test the calling thread runs as one of time: a
// tool it ran was ended at its time limit. Kept and taken as the notes are.
void mark_failure_timeout();
bool take_failure_timeout();

// The name under which the calling thread runs tests ("main" for the main
// thread, the test's name for a test thread); shown in failure reports.
void set_current_thread_name(std::string name);
std::string_view current_thread_name();

}  // namespace runner
