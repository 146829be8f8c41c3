// What the stop switch keeps of its children, the same on every system.

#include "runner/platform/run_stop.hpp"

#include <algorithm>
#include <mutex>

namespace runner::platform {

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
