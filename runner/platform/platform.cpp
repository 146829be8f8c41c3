#include "runner/platform/platform.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#if KIVO_PLATFORM_POSIX
#include <execinfo.h>
#else
#include <backtrace.h>
#endif

#include <array>
#include <atomic>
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

#if KIVO_PLATFORM_POSIX

std::uint64_t os_thread_id() {
#if defined(__APPLE__)
    std::uint64_t id = 0;
    ::pthread_threadid_np(nullptr, &id);
    return id;
#elif defined(__FreeBSD__)
    return static_cast<std::uint64_t>(::pthread_getthreadid_np());
#else
    // POSIX has no number for a thread: each gets one of the process's own,
    // in the order threads first ask.
    static std::atomic<std::uint64_t> next{1};
    thread_local const std::uint64_t id = next.fetch_add(1);
    return id;
#endif
}

#else

std::uint64_t os_thread_id() { return static_cast<std::uint64_t>(::gettid()); }

#endif

void buffer_by_line(std::FILE* stream) { std::setvbuf(stream, nullptr, _IOLBF, BUFSIZ); }

unsigned processor_count() {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

std::string host_name() {
    // POSIX leaves a name cut to the buffer without its terminator; the
    // buffer's last byte stays zero, so the text always ends.
    std::array<char, 256> buffer{};
    if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return {};
    return std::string(buffer.data());
}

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
#if defined(__APPLE__)
    ::pthread_setname_np(cut.c_str());
#elif defined(__NetBSD__)
    ::pthread_setname_np(::pthread_self(), "%s", const_cast<char*>(cut.c_str()));
#else
    ::pthread_setname_np(::pthread_self(), cut.c_str());
#endif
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

// The name of the function around `pc`, demangled, or its address when the
// dynamic symbol table does not have it.
std::string function_at(std::uintptr_t pc) {
    Dl_info info{};
    // One byte back from a return address is always inside the call.
    if (::dladdr(reinterpret_cast<const void*>(pc - 1), &info) != 0 && info.dli_sname != nullptr) {
        return demangle(info.dli_sname);
    }
    char text[32];
    std::snprintf(text, sizeof text, "0x%zx", static_cast<std::size_t>(pc));
    return text;
}

std::string frame_number(std::size_t number) {
    char head[32];
    std::snprintf(head, sizeof head, "%4zu: ", number);
    return head;
}

#if KIVO_PLATFORM_POSIX

}  // namespace

// The system's backtrace(): return addresses, named from the dynamic symbol
// table (the build exports the executables' symbols for it). It has no
// source lines.
[[gnu::noinline]] std::string backtrace_text(int skip) {
    std::array<void*, 128> frames{};
    const int count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
    // The caller's frame is the one this function returns to; a sanitizer's
    // interceptor may stand before this function's own.
    const void* const caller = __builtin_return_address(0);
    int first = 1;
    for (int i = 0; i < count; ++i) {
        if (frames[static_cast<std::size_t>(i)] == caller) {
            first = i;
            break;
        }
    }
    std::string text;
    std::size_t number = 0;
    for (int i = first + (skip > 0 ? skip : 0); i < count; ++i) {
        text += frame_number(number++);
        text += function_at(reinterpret_cast<std::uintptr_t>(frames[static_cast<std::size_t>(i)]));
        text += '\n';
    }
    return text;
}

bool backtraces_read_debug_information() { return false; }

#else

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
    sink.text += frame_number(sink.number++);
    sink.text += function != nullptr ? demangle(function) : function_at(pc);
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

#endif

std::string current_exception_type_name() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type != nullptr ? demangle(type->name()) : std::string("<unknown>");
}

bool backtraces_available() { return true; }

std::string exit_code_meaning(std::int32_t) { return {}; }

std::string_view tool_group_name() { return "process group"; }

std::string error_message(std::error_code error) { return error.message(); }

void ignore_write_signals() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

void quick_exit(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

}  // namespace runner::platform
