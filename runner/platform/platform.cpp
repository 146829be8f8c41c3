#include "runner/platform/platform.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cfenv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "runner/platform/platform_variant.hpp"
#include "runner/text/utf8.hpp"

// What Linux and plain POSIX share; each variant has the rest
// (platform_linux.cpp, platform_plain_posix.cpp).

namespace runner::platform {

namespace {

struct FreeDeleter {
    void operator()(char* p) const noexcept { std::free(p); }
};

}  // namespace

namespace detail {

std::string demangle(const char* name) {
    int status = 0;
    const std::unique_ptr<char, FreeDeleter> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status));
    return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

}  // namespace detail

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

namespace {

// The kernel keeps 15 bytes and a terminator, and refuses longer names
// outright (ERANGE) instead of cutting them.
std::string kept_name(std::string_view name) {
    constexpr std::size_t kept = 15;
    return std::string(utf8_cut(name, kept));
}

}  // namespace

std::string os_thread_name() {
    std::array<char, 16> name{};
    return ::pthread_getname_np(::pthread_self(), name.data(), name.size()) == 0 ? std::string(name.data())
                                                                                 : std::string();
}

struct ThreadNamer::Handle {
    pthread_t thread;
};

ThreadNamer::ThreadNamer() : handle_(std::make_unique<Handle>(Handle{::pthread_self()})) {}

ThreadNamer::~ThreadNamer() = default;

bool ThreadNamer::names_from_other_threads() { return detail::names_other_threads; }

void ThreadNamer::name(std::string_view name) const { detail::name_thread(handle_->thread, kept_name(name)); }

struct ThreadStart::Saved {
    std::fenv_t environment;
};

ThreadStart::ThreadStart() : saved_(std::make_unique<Saved>()) { std::fegetenv(&saved_->environment); }

ThreadStart::~ThreadStart() = default;

void ThreadStart::restore() const noexcept {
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

namespace detail {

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

}  // namespace detail

std::string current_exception_type_name() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type != nullptr ? detail::demangle(type->name()) : std::string("<unknown>");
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
