#include "runner/platform/platform.hpp"

#include <windows.h>

#include <io.h>

#ifdef __GNUC__
#include <cxxabi.h>
#endif

#include <cerrno>
#include <cfenv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

#include "runner/platform/utf16.hpp"

namespace runner::platform {

std::uint64_t os_thread_id() { return ::GetCurrentThreadId(); }

// Windows' C library takes _IOLBF for full buffering: unbuffered is the one
// way to have every line out as it ends.
void buffer_by_line(std::FILE* stream) { std::setvbuf(stream, nullptr, _IONBF, 0); }

unsigned processor_count() {
    // Every processor group: a machine with more than 64 logical processors
    // has several, and a process sees one of them by default.
    const DWORD count = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

std::string host_name() {
    DWORD size = 0;
    // The first call gives the size, terminator included.
    ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
    if (size == 0) return {};
    std::wstring name(size, L'\0');
    if (!::GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) return {};
    name.resize(size);
    return from_wide(name);
}

namespace {

using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// SetThreadDescription, which Windows 10 1607 and later have, looked up
// once; null where the system lacks it.
SetThreadDescriptionFunction set_thread_description() {
    static const SetThreadDescriptionFunction function = [] {
        const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
        if (kernel == nullptr) return SetThreadDescriptionFunction{};
        // Through a generic function pointer type, which g++ accepts as
        // the bridge between two function pointer types.
        const auto generic = reinterpret_cast<void (*)()>(::GetProcAddress(kernel, "SetThreadDescription"));
        return reinterpret_cast<SetThreadDescriptionFunction>(generic);
    }();
    return function;
}

}  // namespace

void set_os_thread_name(std::string_view name) {
    // Windows keeps the whole name.
    if (const SetThreadDescriptionFunction set = set_thread_description()) {
        set(::GetCurrentThread(), to_wide(name).c_str());
    }
}

// Windows threads have no signal mask: the floating-point environment and
// errno are all there is.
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
    // A negative descriptor is never asked about: the C library may take
    // it for a programming error and end the process.
    if (fd < 0) return false;
    const int saved = errno;
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    DWORD mode = 0;
    // Only a console has a console mode; a pipe or a file (the terminal
    // of a Unix-like shell on Windows among them) has none.
    const bool terminal = handle != INVALID_HANDLE_VALUE && handle != nullptr && ::GetConsoleMode(handle, &mode);
    errno = saved;
    return terminal;
}

std::string backtrace_text(int) { return "backtraces are not available on Windows\n"; }

bool backtraces_read_debug_information() { return false; }

std::string current_exception_type_name() {
#ifdef __GNUC__
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) return "<unknown>";
    struct FreeDeleter {
        void operator()(char* p) const noexcept { std::free(p); }
    };
    int status = 0;
    const std::unique_ptr<char, FreeDeleter> readable(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status));
    return status == 0 && readable ? std::string(readable.get()) : std::string(type->name());
#else
    // The compiler offers no standard way to the type of the exception in
    // flight.
    return "<unknown>";
#endif
}

// Windows has neither signal: a write to a pipe without readers fails with
// ERROR_NO_DATA (EINVAL or EPIPE from the C library), and one past a quota
// with its own error, already.
void ignore_write_signals() {}

void quick_exit(int status) {
    // A stream with a buffer (standard error may have been given one, and a
    // file or a pipe gets one by default) holds what was written until it
    // is flushed: _exit does not flush.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

}  // namespace runner::platform
