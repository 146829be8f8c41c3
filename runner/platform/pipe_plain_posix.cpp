#include "runner/platform/pipe.hpp"

// Pipes and wake-up descriptors of plain POSIX, which has neither pipe2 nor
// eventfd: pipes are marked close-on-exec after they are made, while no
// child starts, and a wake-up descriptor is a pipe.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace runner::platform {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Shared by make_pipe and SpawnWindow: the one lock that keeps a pipe's
// unmarked moment apart from every start of a child. Process-wide, because
// every thread that starts a tool must see it.
std::mutex& spawn_mutex() {
    static std::mutex mutex;
    return mutex;
}

Expected<void, std::error_code> mark_close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
        return runner::unexpected(last_error());
    }
    return {};
}

Expected<void, std::error_code> make_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        return runner::unexpected(last_error());
    }
    return {};
}

}  // namespace

Expected<PipeEnds, std::error_code> make_pipe() {
    const std::lock_guard lock(spawn_mutex());
    int fds[2];
    if (::pipe(fds) != 0) {
        return runner::unexpected(last_error());
    }
    PipeEnds pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
    for (const UniqueFd* end : {&pipe.read_end, &pipe.write_end}) {
        if (auto marked = mark_close_on_exec(end->get()); !marked) {
            return runner::unexpected(marked.error());
        }
    }
    return pipe;
}

SpawnWindow::SpawnWindow() : lock_(spawn_mutex()) {}

Expected<WakeFd, std::error_code> WakeFd::make() {
    WakeFd wake;
    auto pipe = make_pipe();
    if (!pipe) {
        return runner::unexpected(pipe.error());
    }
    // The write end must never block (set is called from signal handlers
    // and may be called again), and the read end is only polled.
    if (auto made = make_nonblocking(pipe->write_end.get()); !made) {
        return runner::unexpected(made.error());
    }
    wake.read_ = std::move(pipe->read_end);
    wake.write_ = std::move(pipe->write_end);
    return wake;
}

}  // namespace runner::platform
