#pragma once

// The one owner of a file descriptor, for the platform layer's own sources
// and the stand-in tool (kivo/). It includes <unistd.h>, so the runner and
// the suite above the platform layer never include it.

#include <unistd.h>

#include <utility>

namespace runner::platform {

// Owns one file descriptor; -1 when empty. Move-only.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Never retried on EINTR: Linux has released the descriptor by then, and
    // a second close could hit one that another thread has just opened.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace runner::platform
