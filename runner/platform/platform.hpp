#pragma once

// Small operating-system services of the runner; the only place besides the
// other files of this directory that includes OS headers.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace runner::platform {

// The operating system's identifier of the calling thread.
std::uint64_t os_thread_id();
// Makes `stream` pass each complete line on as it ends, also into a pipe or
// a file. Where the C library cannot buffer by line (Windows' treats a line
// buffer as a full one), the stream is left unbuffered.
void buffer_by_line(std::FILE* stream);
// The number of logical processors the system reports online; 1 when it
// reports none.
unsigned processor_count();
// The machine's host name; empty when the system gives none.
std::string host_name();
// The name the system keeps of the calling thread ("" when it keeps none).
std::string os_thread_name();
// Names one thread for debuggers, from that thread or, where the system
// allows it, from another one. Made on the thread it names, and used while
// that thread lives.
class ThreadNamer {
public:
    // For the calling thread.
    ThreadNamer();
    ~ThreadNamer();
    ThreadNamer(const ThreadNamer&) = delete;
    ThreadNamer& operator=(const ThreadNamer&) = delete;

    // Whether name may be called from a thread other than the one named
    // (Linux, Windows); where not, only that thread calls it.
    static bool names_from_other_threads();
    // Gives the thread `name` (Linux keeps at most 15 bytes, cut at a
    // character boundary; Windows the whole name).
    void name(std::string_view name) const;

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
};
// What a new thread starts with besides its stack and its signal mask: the
// floating-point environment it inherited, and errno at 0. Taken on a thread
// as it starts and put back on that same thread before each piece of work,
// so that a thread that runs one piece after another starts each of them
// with what a new thread would. The signal mask is left to the work: putting
// it back costs a system call.
class ThreadStart {
public:
    // Takes the calling thread's.
    ThreadStart();
    ~ThreadStart();
    ThreadStart(const ThreadStart&) = delete;
    ThreadStart& operator=(const ThreadStart&) = delete;

    // Puts them back on the calling thread, the one that took them.
    void restore() const noexcept;

private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

// Whether `fd` is an interactive terminal; leaves errno as it was.
bool is_terminal(int fd);
// A symbolized backtrace of the calling thread: a numbered line per frame
// with the function's name, followed by a line with its source file and line
// when the debug information has them (with the compiler's libbacktrace;
// the system's backtrace() gives names alone, and only of exported symbols). Skips the innermost `skip` frames
// (besides this function's own).
std::string backtrace_text(int skip);
// Whether backtrace_text gives a backtrace at all (Windows' does not).
bool backtraces_available();
// Whether backtrace_text reads the debug information (with the compiler's
// libbacktrace), or names exported functions alone (the system's).
bool backtraces_read_debug_information();
// The demangled type of the exception being handled, or "<unknown>" outside
// a handler. Call it only inside a catch block.
std::string current_exception_type_name();
// What a program's exit code says beyond its number, where the system
// gives it a meaning: on Windows a negative code is a status (NTSTATUS),
// mostly an exception that ended the program, shown in hexadecimal with the
// name of the common ones ("0xC0000005, STATUS_ACCESS_VIOLATION"). Empty for
// any other code, and on POSIX, whose exit codes are plain numbers.
std::string exit_code_meaning(std::int32_t code);
// What a tool run is ended as, with everything the tool started: "process
// group" on POSIX, "job object" on Windows.
std::string_view tool_group_name();
// The system's own text for `error`, one line without a full stop at its
// end: for an error of std::system_category() on Windows, the text that
// FormatMessageW gives, in UTF-8; error.message() otherwise.
std::string error_message(std::error_code error);

// Makes a write to a pipe without readers fail with EPIPE, and one past the
// file size limit (RLIMIT_FSIZE) with EFBIG, instead of ending the process
// with SIGPIPE or SIGXFSZ. Child processes start with the default actions.
void ignore_write_signals();
// Ends the process at once with `status`, after flushing standard output
// and standard error, without running destructors of static objects (used
// when abandoned test threads may still be running).
[[noreturn]] void quick_exit(int status);

}  // namespace runner::platform
