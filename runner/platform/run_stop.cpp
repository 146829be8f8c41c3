// The stop switch and what it keeps of its children, the same on every
// system; each system's wake-ups are in run_stop_posix.cpp and
// run_stop_windows.cpp.

#include "runner/platform/run_stop.hpp"

#include <algorithm>
#include <mutex>

namespace runner::platform {

void RunStop::request() noexcept {
    // Under the lock, so that no child starts after a request.
    bool first = false;
    {
        const std::lock_guard lock(mutex_);
        first = !requested_.exchange(true);
    }
    if (first && wakes_) {
        set(*wakes_, false);
    }
}

void RunStop::hurry() noexcept {
    request();
    bool first = false;
    {
        const std::lock_guard lock(mutex_);
        first = !hurried_.exchange(true);
        kill_children_at_once();
    }
    if (first && wakes_) {
        set(*wakes_, true);
    }
}

bool RunStop::await_no_children(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return no_children_.wait_for(lock, limit, [this] { return children_.empty(); });
}

void RunStop::forget_child(int pid) const noexcept {
    bool none_left = false;
    {
        const std::lock_guard lock(mutex_);
        const auto found = std::find(children_.begin(), children_.end(), pid);
        if (found != children_.end()) {
            *found = children_.back();
            children_.pop_back();
        }
        none_left = children_.empty();
    }
    if (none_left) {
        no_children_.notify_all();
    }
}

RunStop& process_run_stop() {
    static RunStop stop;
    return stop;
}

}  // namespace runner::platform
