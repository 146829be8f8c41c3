// The stop switch of run_to_completion on POSIX: the wake-ups are
// descriptors, which a run polls beside its pipes and its child, and a hurry
// kills the process group of every child registered under it.

#include "runner/platform/run_stop_posix.hpp"

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <utility>

namespace runner::platform {

namespace {

// An empty one when it cannot be made: a run then sees only what was asked
// before it started.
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

void RunStop::set(const Wakes& wakes, bool hurried) noexcept { (hurried ? wakes.hurried : wakes.requested).set(); }

void RunStop::kill_children_at_once() const noexcept {
    // Every child here is unreaped, so its group id is still its own.
    for (const int pid : children_) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
}

}  // namespace runner::platform
