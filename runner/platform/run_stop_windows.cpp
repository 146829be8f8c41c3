// The stop switch of run_to_completion and the registry of the children
// started under it, on Windows: the wake-ups are manual-reset events, which
// a run waits for beside its pipes and its child.

#include <windows.h>

#include <new>
#include <utility>

#include "runner/platform/run_stop_windows.hpp"

namespace runner::platform {

namespace {

// Unsignalled, not inheritable; empty when it cannot be made: the switch then
// still works for runs that start after it is turned.
UniqueHandle manual_reset_event() { return UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

}  // namespace

RunStop::RunStop() noexcept {
    try {
        wakes_ = std::make_unique<Wakes>(Wakes{manual_reset_event(), manual_reset_event()});
    } catch (const std::bad_alloc&) {
    }
}

RunStop::~RunStop() = default;

void RunStop::request() noexcept {
    // Under the lock, so that no child starts after a request.
    bool first = false;
    {
        const std::lock_guard lock(mutex_);
        first = !requested_.exchange(true);
    }
    if (first && wakes_ && wakes_->requested) {
        ::SetEvent(wakes_->requested.get());
    }
}

void RunStop::hurry() noexcept {
    // A request already terminates every run's job at once: each run waits
    // for the request's event and ends its job itself, which also reaches
    // what the child started (a process id alone would not).
    request();
    bool first = false;
    {
        const std::lock_guard lock(mutex_);
        first = !hurried_.exchange(true);
    }
    if (first && wakes_ && wakes_->hurried) {
        ::SetEvent(wakes_->hurried.get());
    }
}

}  // namespace runner::platform
