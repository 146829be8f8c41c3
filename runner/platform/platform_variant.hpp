#pragma once

// What platform.cpp shares with the Linux and plain POSIX variants of the
// platform layer (platform_linux.cpp, platform_plain_posix.cpp), and what each
// variant gives it. Private to the platform layer.

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace runner::platform::detail {

// The readable form of a mangled name, or the name itself when it is not a
// mangled C++ name (C functions, main).
std::string demangle(const char* name);

// The name of the function around `pc`, demangled, or its address when the
// dynamic symbol table does not have it.
std::string function_at(std::uintptr_t pc);

// The head of a backtrace's line: the frame's number, right-aligned.
std::string frame_number(std::size_t number);

// Whether name_thread names a thread other than the calling one.
extern const bool names_other_threads;

// Gives `thread` `name`, which fits the system's limit; where the system
// names only the calling thread, `thread` is the calling thread.
void name_thread(pthread_t thread, const std::string& name);

}  // namespace runner::platform::detail
