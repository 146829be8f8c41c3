#include "runner/platform/platform.hpp"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cfenv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace runner::platform {

namespace {

struct FreeDeleter {
    void operator()(char* p) const noexcept { std::free(p); }
};

// The readable form of a mangled name, or the name itself when it is not a
// mangled C++ name (C functions, main).
std::string demangle(const char* name) {
    int status = 0;
    const std::unique_ptr<char, FreeDeleter> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status));
    return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

}  // namespace

std::uint64_t os_thread_id() { return static_cast<std::uint64_t>(::gettid()); }

void set_os_thread_name(std::string_view name) {
    // The kernel keeps 15 bytes and a terminator, and refuses longer names
    // outright (ERANGE) instead of cutting them. Cut before a continuation
    // byte would split a UTF-8 sequence.
    constexpr std::size_t kept = 15;
    std::size_t length = name.size();
    if (length > kept) {
        length = kept;
        while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) {
            --length;
        }
    }
    const std::string cut(name.substr(0, length));
    ::pthread_setname_np(::pthread_self(), cut.c_str());
}

struct ThreadStart::Saved {
    sigset_t mask;
    std::fenv_t environment;
};

ThreadStart::ThreadStart() : saved_(std::make_unique<Saved>()) {
    ::pthread_sigmask(SIG_SETMASK, nullptr, &saved_->mask);
    std::fegetenv(&saved_->environment);
}

ThreadStart::~ThreadStart() = default;

void ThreadStart::restore() const noexcept {
    ::pthread_sigmask(SIG_SETMASK, &saved_->mask, nullptr);
    std::fesetenv(&saved_->environment);
    errno = 0;
}

bool is_terminal(int fd) {
    // isatty sets errno (ENOTTY, EINVAL) when the answer is no; callers
    // that report an earlier error must not see it replaced.
    const int saved = errno;
    const bool terminal = ::isatty(fd) == 1;
    errno = saved;
    return terminal;
}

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
    char head[64];
    std::snprintf(head, sizeof head, "%4zu: ", sink.number++);
    sink.text += head;
    if (function != nullptr) {
        sink.text += demangle(function);
    } else {
        Dl_info info{};
        // One byte back from a return address is always inside the call.
        if (::dladdr(reinterpret_cast<const void*>(pc - 1), &info) != 0 && info.dli_sname != nullptr) {
            sink.text += demangle(info.dli_sname);
        } else {
            std::snprintf(head, sizeof head, "0x%zx", static_cast<std::size_t>(pc));
            sink.text += head;
        }
    }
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

[[gnu::noinline]] std::string backtrace_text(int skip) {
    TraceSink sink;
    // One more frame to skip: this function's own.
    backtrace_full(trace_state(), (skip > 0 ? skip : 0) + 1, append_frame, ignore_trace_error, &sink);
    return std::move(sink.text);
}

std::string current_exception_type_name() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type != nullptr ? demangle(type->name()) : std::string("<unknown>");
}

void ignore_broken_pipe_signal() { std::signal(SIGPIPE, SIG_IGN); }

void quick_exit(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

}  // namespace runner::platform
