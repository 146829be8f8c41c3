#include "runner/platform/pipe.hpp"

// Pipes and wake-up descriptors of Linux: pipe2 makes a pipe close-on-exec
// in one call, and a wake-up descriptor is an eventfd.

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace runner::platform {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

Expected<PipeEnds, std::error_code> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return runner::unexpected(last_error());
    }
    return PipeEnds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

SpawnWindow::SpawnWindow() = default;

Expected<WakeFd, std::error_code> WakeFd::make() {
    WakeFd wake;
    wake.read_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.read_.get() < 0) {
        return runner::unexpected(last_error());
    }
    return wake;
}

}  // namespace runner::platform
