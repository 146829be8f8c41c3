#include "runner/platform/pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#if !KIVO_PLATFORM_POSIX
#include <sys/eventfd.h>
#endif

namespace runner::platform {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

#if KIVO_PLATFORM_POSIX
// Shared by make_pipe and SpawnWindow: the one lock that keeps a pipe's
// unmarked moment apart from every start of a child. Process-wide, because
// every thread that starts a tool must see it.
std::mutex& spawn_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::error_code mark_close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
        return last_error();
    }
    return {};
}

std::error_code make_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        return last_error();
    }
    return {};
}
#endif

}  // namespace

#if KIVO_PLATFORM_POSIX

Expected<PipeEnds, std::error_code> make_pipe() {
    const std::lock_guard lock(spawn_mutex());
    int fds[2];
    if (::pipe(fds) != 0) {
        return runner::unexpected(last_error());
    }
    PipeEnds pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
    for (const UniqueFd* end : {&pipe.read_end, &pipe.write_end}) {
        if (auto error = mark_close_on_exec(end->get())) {
            return runner::unexpected(error);
        }
    }
    return pipe;
}

SpawnWindow::SpawnWindow() : lock_(spawn_mutex()) {}

#else

Expected<PipeEnds, std::error_code> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return runner::unexpected(last_error());
    }
    return PipeEnds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

SpawnWindow::SpawnWindow() = default;

#endif

SpawnWindow::~SpawnWindow() = default;

Expected<WakeFd, std::error_code> WakeFd::make() {
    WakeFd wake;
#if KIVO_PLATFORM_POSIX
    auto pipe = make_pipe();
    if (!pipe) {
        return runner::unexpected(pipe.error());
    }
    // The write end must never block (set is called from signal handlers
    // and may be called again), and the read end is only polled.
    if (auto error = make_nonblocking(pipe->write_end.get())) {
        return runner::unexpected(error);
    }
    wake.read_ = std::move(pipe->read_end);
    wake.write_ = std::move(pipe->write_end);
#else
    wake.read_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.read_.get() < 0) {
        return runner::unexpected(last_error());
    }
#endif
    return wake;
}

void WakeFd::set() const noexcept {
    const int saved = errno;
    if (write_.get() >= 0) {
        const char one = 1;
        // A full pipe is readable already.
        while (::write(write_.get(), &one, 1) < 0 && errno == EINTR) {
        }
    } else if (read_.get() >= 0) {
        const std::uint64_t one = 1;
        while (::write(read_.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    errno = saved;
}

}  // namespace runner::platform
