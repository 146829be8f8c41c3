// The stop switch of run_to_completion and the registry of the children
// started under it.

#include "runner/platform/process.hpp"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "runner/platform/unique_fd.hpp"

namespace runner::platform {

RunStop::RunStop() noexcept
    : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), hurry_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The header holds the descriptors as plain ints, so that it needs no OS
// header; their owner closes them.
RunStop::~RunStop() {
    const UniqueFd wait_end(fd_);
    const UniqueFd hurry_end(hurry_fd_);
}

namespace {

// Never read: the descriptor stays readable for every run.
void make_readable(int fd) noexcept {
    if (fd >= 0) {
        const std::uint64_t one = 1;
        while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace

void RunStop::request() noexcept {
    // Under the lock, so that no child starts after a request.
    bool first = false;
    {
        const std::lock_guard lock(mutex_);
        first = !requested_.exchange(true);
    }
    if (first) {
        make_readable(fd_);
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
    if (first) {
        make_readable(hurry_fd_);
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
