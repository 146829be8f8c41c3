#pragma once

// What the system keeps of a thread beside what the runner sets itself: the
// thread's name as the system holds it and its signal mask. Each system's
// answer is in a file of its own (thread_state_posix.cpp,
// thread_state_windows.cpp), which the build chooses.

#include <optional>
#include <string>

namespace runner::test_support {

struct SystemThreadState {
    std::string name;             // as the system holds it
    bool signal_blocked = false;  // whether SIGUSR2 is blocked
};

// The calling thread's state; nullopt on Windows, which keeps a thread's
// name as its description and has no signal masks (the platform layer's
// tests look at its names there).
std::optional<SystemThreadState> system_thread_state();

// Changes the calling thread's state as a test may: blocks SIGUSR2 where
// there are signal masks; nothing on Windows.
void change_system_thread_state();

}  // namespace runner::test_support
