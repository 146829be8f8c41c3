// The stop switch of run_to_completion on POSIX: the wake-ups are
// descriptors, which a run polls beside its pipes and its child, and a hurry
// kills the process group of every child registered under it.

#include "runner/platform/run_stop_posix.hpp"

#include <signal.h>
#include <unistd.h>

#include <new>
#include <utility>

namespace runner::platform {

namespace {

// An empty one when it cannot be made: the switch then still works for runs
// that start after it is turned.
WakeFd wake_or_empty() {
    auto made = WakeFd::make();
    return made ? std::move(*made) : WakeFd();
}

}  // namespace

RunStop::RunStop() noexcept {
    try {
        wakes_ = std::make_unique<Wakes>(Wakes{wake_or_empty(), wake_or_empty()});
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
    if (first && wakes_) {
        wakes_->requested.set();
    }
}

void RunStop::hurry() noexcept {
    request();
    bool first = false;
    {
        const std::lock_guard lock(mutex_);
        first = !hurried_.exchange(true);
        // Every child here is unreaped, so its group id is still its own.
        for (const int pid : children_) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
        }
    }
    if (first && wakes_) {
        wakes_->hurried.set();
    }
}

}  // namespace runner::platform
