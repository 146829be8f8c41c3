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

#include "runner/platform/paths.hpp"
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
using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PWSTR*);

// A function of kernel32 that only later versions of Windows have (10 1607
// and later for the thread descriptions), looked up by name; null where the
// system lacks it.
template <class Function>
Function kernel_function(const char* name) {
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) return Function{};
    // Through a generic function pointer type, which g++ accepts as the
    // bridge between two function pointer types.
    const auto generic = reinterpret_cast<void (*)()>(::GetProcAddress(kernel, name));
    return reinterpret_cast<Function>(generic);
}

SetThreadDescriptionFunction set_thread_description() {
    static const auto function = kernel_function<SetThreadDescriptionFunction>("SetThreadDescription");
    return function;
}

GetThreadDescriptionFunction get_thread_description() {
    static const auto function = kernel_function<GetThreadDescriptionFunction>("GetThreadDescription");
    return function;
}

}  // namespace

std::string os_thread_name() {
    const GetThreadDescriptionFunction get = get_thread_description();
    PWSTR description = nullptr;
    if (get == nullptr || FAILED(get(::GetCurrentThread(), &description))) return {};
    std::string name = from_wide(description);
    ::LocalFree(description);
    return name;
}

// A handle of the thread with the right to set its description, which any
// thread may use.
struct ThreadNamer::Handle {
    HANDLE thread = nullptr;
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (thread != nullptr) ::CloseHandle(thread);
    }
};

ThreadNamer::ThreadNamer() : handle_(std::make_unique<Handle>()) {
    const HANDLE process = ::GetCurrentProcess();
    if (::DuplicateHandle(process, ::GetCurrentThread(), process, &handle_->thread, THREAD_SET_LIMITED_INFORMATION,
                          FALSE, 0) == 0) {
        handle_->thread = nullptr;
    }
}

ThreadNamer::~ThreadNamer() = default;

bool ThreadNamer::names_from_other_threads() { return true; }

void ThreadNamer::name(std::string_view name) const {
    const SetThreadDescriptionFunction set = set_thread_description();
    if (set != nullptr && handle_->thread != nullptr) {
        set(handle_->thread, to_wide(name).c_str());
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

bool backtraces_available() { return false; }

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

namespace {

// The statuses a program most often ends with when it did not end by
// itself: the exceptions the processor and the system raise, the loader's
// failures, and what the C runtime and the system end a damaged program with.
struct NamedStatus {
    std::uint32_t code;
    const char* name;
};
constexpr NamedStatus named_statuses[] = {
    {0x80000002, "STATUS_DATATYPE_MISALIGNMENT"},
    {0x80000003, "STATUS_BREAKPOINT"},
    {0x80000004, "STATUS_SINGLE_STEP"},
    {0xC0000005, "STATUS_ACCESS_VIOLATION"},
    {0xC0000006, "STATUS_IN_PAGE_ERROR"},
    {0xC0000008, "STATUS_INVALID_HANDLE"},
    {0xC0000017, "STATUS_NO_MEMORY"},
    {0xC000001D, "STATUS_ILLEGAL_INSTRUCTION"},
    {0xC0000025, "STATUS_NONCONTINUABLE_EXCEPTION"},
    {0xC0000026, "STATUS_INVALID_DISPOSITION"},
    {0xC000007B, "STATUS_INVALID_IMAGE_FORMAT"},
    {0xC000008C, "STATUS_ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008D, "STATUS_FLOAT_DENORMAL_OPERAND"},
    {0xC000008E, "STATUS_FLOAT_DIVIDE_BY_ZERO"},
    {0xC000008F, "STATUS_FLOAT_INEXACT_RESULT"},
    {0xC0000090, "STATUS_FLOAT_INVALID_OPERATION"},
    {0xC0000091, "STATUS_FLOAT_OVERFLOW"},
    {0xC0000092, "STATUS_FLOAT_STACK_CHECK"},
    {0xC0000093, "STATUS_FLOAT_UNDERFLOW"},
    {0xC0000094, "STATUS_INTEGER_DIVIDE_BY_ZERO"},
    {0xC0000095, "STATUS_INTEGER_OVERFLOW"},
    {0xC0000096, "STATUS_PRIVILEGED_INSTRUCTION"},
    {0xC00000FD, "STATUS_STACK_OVERFLOW"},
    {0xC0000135, "STATUS_DLL_NOT_FOUND"},
    {0xC0000138, "STATUS_ORDINAL_NOT_FOUND"},
    {0xC0000139, "STATUS_ENTRYPOINT_NOT_FOUND"},
    {0xC000013A, "STATUS_CONTROL_C_EXIT"},
    {0xC0000142, "STATUS_DLL_INIT_FAILED"},
    {0xC0000374, "STATUS_HEAP_CORRUPTION"},
    {0xC0000409, "STATUS_STACK_BUFFER_OVERRUN"},
    {0xC0000417, "STATUS_INVALID_CRUNTIME_PARAMETER"},
    {0xC0000420, "STATUS_ASSERTION_FAILURE"},
};

}  // namespace

std::string exit_code_meaning(std::int32_t code) {
    if (code >= 0) return {};
    const auto status = static_cast<std::uint32_t>(code);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(status));
    for (const NamedStatus& named : named_statuses) {
        if (named.code == status) return std::string(hex) + ", " + named.name;
    }
    return hex;
}

std::string_view tool_group_name() { return "job object"; }

std::string error_message(std::error_code error) {
    if (error.category() != std::system_category()) return error.message();
    wchar_t* buffer = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system writes the address of
    // the text it allocated where the buffer argument points.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(error.value()), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    const std::unique_ptr<wchar_t, decltype(&::LocalFree)> owned(buffer, &::LocalFree);
    if (length == 0 || buffer == nullptr) return error.message();
    std::wstring_view text(buffer, length);
    // The system ends its texts with a full stop and a line end, and some
    // span lines.
    while (!text.empty() &&
           (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' || text.back() == L'.')) {
        text.remove_suffix(1);
    }
    std::wstring line(text);
    for (wchar_t& c : line) {
        if (c == L'\r' || c == L'\n') c = L' ';
    }
    return line.empty() ? error.message() : from_wide(line);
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
    restore_console_code_page();
    ::_exit(status);
}

}  // namespace runner::platform
