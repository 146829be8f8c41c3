#include "runner/platform/platform.hpp"

#include <execinfo.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "runner/platform/platform_variant.hpp"

// The plain POSIX variant of the platform layer's thread ids, thread names
// and backtraces.

namespace runner::platform {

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

// Some systems (macOS) name only the calling thread.
const bool detail::names_other_threads = false;

void detail::name_thread(pthread_t thread, const std::string& name) {
    if (::pthread_equal(thread, ::pthread_self()) == 0) return;
#if defined(__APPLE__)
    ::pthread_setname_np(name.c_str());
#elif defined(__NetBSD__)
    ::pthread_setname_np(::pthread_self(), "%s", const_cast<char*>(name.c_str()));
#else
    ::pthread_setname_np(::pthread_self(), name.c_str());
#endif
}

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
        text += detail::frame_number(number++);
        text += detail::function_at(reinterpret_cast<std::uintptr_t>(frames[static_cast<std::size_t>(i)]));
        text += '\n';
    }
    return text;
}

bool backtraces_read_debug_information() { return false; }

}  // namespace runner::platform
