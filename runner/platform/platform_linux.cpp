#include "runner/platform/platform.hpp"

#include <backtrace.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "runner/platform/platform_variant.hpp"

// Linux's variant of the platform layer's thread ids, thread names and
// backtraces.

namespace runner::platform {

std::uint64_t os_thread_id() { return static_cast<std::uint64_t>(::gettid()); }

// Another thread's name is written through its /proc entry.
const bool detail::names_other_threads = true;

void detail::name_thread(pthread_t thread, const std::string& name) { ::pthread_setname_np(thread, name.c_str()); }

namespace {

// The text of a backtrace being written, frame by frame.
struct TraceSink {
    std::string text;
    std::size_t number = 0;
};

int append_frame(void* data, std::uintptr_t pc, const char* file, int line, const char* function) {
    auto& sink = *static_cast<TraceSink*>(data);
    // The unwinder marks the outermost frame with an all-ones address.
    if (pc == static_cast<std::uintptr_t>(-1)) {
        return 0;
    }
    sink.text += detail::frame_number(sink.number++);
    sink.text += function != nullptr ? detail::demangle(function) : detail::function_at(pc);
    sink.text += '\n';
    if (file != nullptr) {
        sink.text += "             at ";
        sink.text += file;
        sink.text += ':';
        sink.text += std::to_string(line);
        sink.text += '\n';
    }
    return 0;
}

void ignore_trace_error(void*, const char*, int) {}

// The symbol and line tables of the executable, read on first use and kept
// for the life of the process (the library offers no way to free them, and
// every later backtrace reuses them). Safe to share between threads.
backtrace_state* trace_state() {
    static backtrace_state* const state = backtrace_create_state(nullptr, 1, ignore_trace_error, nullptr);
    return state;
}

}  // namespace

// The compiler's libbacktrace, which reads the debug information: every
// function is named, with its source line.
[[gnu::noinline]] std::string backtrace_text(int skip) {
    TraceSink sink;
    // One more frame to skip: this function's own.
    backtrace_full(trace_state(), (skip > 0 ? skip : 0) + 1, append_frame, ignore_trace_error, &sink);
    return std::move(sink.text);
}

bool backtraces_read_debug_information() { return true; }

}  // namespace runner::platform
