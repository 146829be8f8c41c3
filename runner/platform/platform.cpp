#include "runner/platform/platform.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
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

std::vector<std::string> process_args() {
    // Each argument is followed by a NUL byte, the last one included.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < raw.size()) {
        std::size_t end = raw.find('\0', start);
        if (end == std::string::npos) {
            end = raw.size();
        }
        args.emplace_back(raw, start, end - start);
        start = end + 1;
    }
    return args;
}

bool is_terminal(int fd) {
    // isatty sets errno (ENOTTY, EINVAL) when the answer is no; callers
    // that report an earlier error must not see it replaced.
    const int saved = errno;
    const bool terminal = ::isatty(fd) == 1;
    errno = saved;
    return terminal;
}

[[gnu::noinline]] std::string backtrace_text(int skip) {
    constexpr int max_frames = 128;
    void* frames[max_frames];
    const int count = ::backtrace(frames, max_frames);
    // The caller's frame is the one holding this function's return address.
    // Frames before it are this function's own, and under a sanitizer also
    // the interceptor that stands in for backtrace().
    const void* const return_address = __builtin_return_address(0);
    int caller = 1;
    for (int i = 0; i < count; ++i) {
        if (frames[i] == return_address) {
            caller = i;
            break;
        }
    }
    std::string text;
    std::size_t number = 0;
    for (int i = caller + (skip > 0 ? skip : 0); i < count; ++i, ++number) {
        // A return address can lie just past the end of its caller when the
        // call was the caller's last instruction (a call of a noreturn
        // function); one byte back is always inside the call.
        const void* lookup = static_cast<const char*>(frames[i]) - 1;
        Dl_info info{};
        char head[32];
        std::snprintf(head, sizeof head, "%4zu: ", number);
        text += head;
        if (::dladdr(lookup, &info) != 0 && info.dli_sname != nullptr) {
            text += demangle(info.dli_sname);
        } else if (info.dli_fname != nullptr && info.dli_fname[0] != '\0') {
            char offset[32];
            std::snprintf(offset, sizeof offset, "+0x%zx",
                          static_cast<std::size_t>(static_cast<const char*>(frames[i]) -
                                                   static_cast<const char*>(info.dli_fbase)));
            text += info.dli_fname;
            text += offset;
        } else {
            text += "<unknown>";
        }
        text += '\n';
    }
    return text;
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
