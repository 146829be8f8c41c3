#include "runner/platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#if !KIVO_PLATFORM_POSIX
#include <sys/syscall.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "runner/platform/pipe.hpp"
#include "runner/platform/spawn_impl.hpp"
#include "runner/platform/unique_fd.hpp"

namespace runner::platform {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// A pipe holds 64 KiB by default, so a read rarely returns more.
using ReadBuffer = std::array<std::uint8_t, std::size_t{64} * 1024>;

// The capacity for `needed` bytes of output when `capacity` is too small.
// Up to 1 MiB the usual doubling. Beyond it, blocks of at least 64 MiB:
// the allocator maps blocks that large afresh and unmaps them when freed,
// and pages never written take no memory, whereas the middle-sized blocks
// that plain doubling leaves behind stay with the allocator, resident, for
// the rest of the run.
std::size_t grown_capacity(std::size_t capacity, std::size_t needed) noexcept {
    constexpr std::size_t small = std::size_t{1} << 20;
    constexpr std::size_t mapped = std::size_t{64} << 20;
    const std::size_t doubled = std::max(2 * capacity, needed);
    return doubled <= small ? doubled : std::max(doubled, mapped);
}

// One output stream being drained.
struct StreamReader {
    UniqueFd fd;
    std::vector<std::uint8_t> data;
    bool failed = false;

    bool open() const noexcept { return fd.get() >= 0; }

    // One read of what is there, through `buffer` (which needs no clearing),
    // onto the end of what was read before. A stream whose reading failed
    // counts as empty.
    void read_some(ReadBuffer& buffer) noexcept {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n > 0) {
            try {
                const std::size_t needed = data.size() + static_cast<std::size_t>(n);
                if (needed > data.capacity()) {
                    data.reserve(grown_capacity(data.capacity(), needed));
                }
                data.insert(data.end(), buffer.data(), buffer.data() + n);
            } catch (const std::bad_alloc&) {
                fail();
            }
        } else if (n == 0) {
            fd.reset();
        } else if (errno != EINTR && errno != EAGAIN) {
            fail();
        }
    }

    void fail() noexcept {
        failed = true;
        fd.reset();
    }

    std::vector<std::uint8_t> take() noexcept {
        if (failed) {
            data.clear();
        }
        return std::move(data);
    }
};

// Keeps SIGPIPE blocked on this thread while the child's input is written.
// A child that exits without reading it all makes the write fail with EPIPE
// and raises SIGPIPE, which by default would end this whole process; one
// that this thread caused is taken off the pending set before unblocking.
class BrokenPipeGuard {
public:
    BrokenPipeGuard() noexcept {
        sigemptyset(&pipe_signal_);
        sigaddset(&pipe_signal_, SIGPIPE);
        active_ = ::pthread_sigmask(SIG_BLOCK, &pipe_signal_, &previous_mask_) == 0;
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~BrokenPipeGuard() {
        if (!active_) {
            return;
        }
        if (broken_ && !was_pending_) {
            const timespec no_wait{};
            while (::sigtimedwait(&pipe_signal_, nullptr, &no_wait) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
    }
    BrokenPipeGuard(const BrokenPipeGuard&) = delete;
    BrokenPipeGuard& operator=(const BrokenPipeGuard&) = delete;

    void note_broken() noexcept { broken_ = true; }

private:
    sigset_t pipe_signal_{};
    sigset_t previous_mask_{};
    bool active_ = false;
    bool was_pending_ = false;
    bool broken_ = false;
};

// Writes what the pipe takes of `input` without blocking; closes the pipe
// once all is written or the child stopped reading.
void write_some(UniqueFd& fd, std::string_view& input, BrokenPipeGuard& guard) noexcept {
    const ssize_t n = ::write(fd.get(), input.data(), input.size());
    if (n >= 0) {
        input.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EPIPE) {
        guard.note_broken();
        input = {};
    } else if (errno != EINTR && errno != EAGAIN) {
        input = {};
    }
    if (input.empty()) {
        fd.reset();
    }
}

// Readable once the child `pid` has exited, which it leaves unreaped: the
// child's pidfd where the system has them, else a pipe that a thread of its
// own writes to once waitid sees the exit (no signal handler, no polling).
// That thread ends with the child: destroy this only after the child is
// gone (ChildProcess ends it on every path).
class ChildExit {
public:
    ChildExit() = default;
    ~ChildExit() {
        if (waiter_.joinable()) {
            waiter_.join();
        }
    }
    ChildExit(const ChildExit&) = delete;
    ChildExit& operator=(const ChildExit&) = delete;

    std::error_code watch(pid_t pid) {
#if !KIVO_PLATFORM_POSIX
        // Kernels before 5.3 and valgrind, which does not know the call,
        // have no pidfds: they get the thread.
        fd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (fd_.get() >= 0) {
            return {};
        }
        if (errno != ENOSYS) {
            return last_error();
        }
#endif
        auto pipe = make_pipe();
        if (!pipe) {
            return pipe.error();
        }
        fd_ = std::move(pipe->read_end);
        write_end_ = std::move(pipe->write_end);
        try {
            waiter_ = std::thread([pid, fd = write_end_.get()] {
                siginfo_t info{};
                while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
                }
                const char one = 1;
                while (::write(fd, &one, 1) < 0 && errno == EINTR) {
                }
            });
        } catch (const std::system_error& error) {
            return error.code();
        }
        return {};
    }

    int fd() const noexcept { return fd_.get(); }

private:
    UniqueFd fd_;  // the pidfd, or the read end of the waiter's pipe
    UniqueFd write_end_;
    std::thread waiter_;
};

using Clock = std::chrono::steady_clock;

// Milliseconds until `deadline` for poll, rounded up so that the wake-up is
// never early; -1 (no time-out) without a deadline.
int poll_timeout(std::optional<Clock::time_point> deadline) {
    if (!deadline) {
        return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) {
        return 0;
    }
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// The run after the start, on the calling thread alone: one poll over the
// output pipes, the input pipe, the child's exit descriptor and the stop
// switch.
Expected<ChildOutput, std::error_code> drive(detail::ChildProcess& child, int exit_fd, UniqueFd input_fd,
                                             UniqueFd out_fd, UniqueFd err_fd, const ChildCommand& command,
                                             const RunStop& stop) {
    StreamReader out{std::move(out_fd), {}, false};
    StreamReader err{std::move(err_fd), {}, false};
    ReadBuffer buffer;
    std::string_view input = command.input;
    std::optional<BrokenPipeGuard> guard;
    if (input.empty()) {
        input_fd.reset();
    } else {
        const int flags = ::fcntl(input_fd.get(), F_GETFL);
        if (flags < 0 || ::fcntl(input_fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
            return runner::unexpected(last_error());
        }
        guard.emplace();
    }

    // None until the group is being ended; then SIGTERM has been sent, and
    // after kill_grace SIGKILL.
    enum class Ending { None, Terminated, Killed };
    Ending ending = Ending::None;
    bool exited = false;
    bool canceled = false;
    bool timed_out = false;
    std::optional<Clock::time_point> limit_at;
    // A limit beyond a century is as good as none, and would overflow.
    if (command.time_limit && *command.time_limit < std::chrono::hours(24 * 365 * 100)) {
        limit_at = Clock::now() + *command.time_limit;
    }
    // The next step of the ending: the end of pipe_grace after the exit, the
    // SIGKILL, or giving up the pipes.
    std::optional<Clock::time_point> next_step;
    const auto begin_ending = [&] {
        child.signal_group(SIGTERM);
        ending = Ending::Terminated;
        next_step = Clock::now() + kill_grace;
    };

    for (;;) {
        const bool streams_open = out.open() || err.open();
        // A stopped run's output is thrown away: once its group is killed,
        // nothing is gained by waiting for a process that left the group
        // to let go of the pipes.
        if (exited && (!streams_open || (ending == Ending::Killed && (canceled || Clock::now() >= *next_step)))) {
            break;
        }

        std::array<pollfd, 6> fds{};
        std::size_t count = 0;
        const auto watch = [&](int fd, short events) {
            fds[count++] = pollfd{fd, events, 0};
            return count - 1;
        };
        constexpr std::size_t none = fds.size();
        const std::size_t out_at = out.open() ? watch(out.fd.get(), POLLIN) : none;
        const std::size_t err_at = err.open() ? watch(err.fd.get(), POLLIN) : none;
        const std::size_t input_at = input_fd.get() >= 0 ? watch(input_fd.get(), POLLOUT) : none;
        const std::size_t exit_at = !exited ? watch(exit_fd, POLLIN) : none;
        const std::size_t stop_at = !canceled && stop.wait_fd() >= 0 ? watch(stop.wait_fd(), POLLIN) : none;
        const std::size_t hurry_at =
            canceled && ending != Ending::Killed && stop.hurry_fd() >= 0 ? watch(stop.hurry_fd(), POLLIN) : none;

        std::optional<Clock::time_point> deadline = next_step;
        if (ending == Ending::None && !exited && limit_at && (!deadline || *limit_at < *deadline)) {
            deadline = limit_at;
        }
        // After SIGKILL only the exit is awaited, however long it takes.
        if (ending == Ending::Killed && !exited) {
            deadline.reset();
        }
        if (::poll(fds.data(), count, poll_timeout(deadline)) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return runner::unexpected(last_error());
        }

        const auto ready = [&](std::size_t at) { return at != none && fds[at].revents != 0; };
        if (ready(out_at)) {
            out.read_some(buffer);
        }
        if (ready(err_at)) {
            err.read_some(buffer);
        }
        if (ready(input_at)) {
            write_some(input_fd, input, *guard);
        }
        const auto now = Clock::now();
        if (ready(exit_at)) {
            exited = true;
            if (ending == Ending::None) {
                next_step = now + pipe_grace;
            }
        }
        if (ready(stop_at) || (!canceled && stop.requested())) {
            canceled = true;
            if (ending == Ending::None) {
                begin_ending();
            }
        }
        if (canceled && ending != Ending::Killed && (ready(hurry_at) || stop.hurried())) {
            // No time for SIGTERM: the stop hurried has killed the group.
            child.signal_group(SIGKILL);
            ending = Ending::Killed;
            next_step = now + pipe_grace;
        } else if (ending == Ending::None && !exited && limit_at && now >= *limit_at) {
            timed_out = true;
            begin_ending();
        } else if (ending == Ending::None && exited && next_step && now >= *next_step && (out.open() || err.open())) {
            // The child is gone, but something it started holds its pipes.
            begin_ending();
        } else if (ending == Ending::Terminated && now >= *next_step) {
            child.signal_group(SIGKILL);
            ending = Ending::Killed;
            next_step = now + pipe_grace;
        }
    }

    const auto reaped = child.wait();
    if (!reaped) {
        return runner::unexpected(reaped.error());
    }
    const int status = *reaped;
    if (canceled) {
        return runner::unexpected(std::make_error_code(std::errc::operation_canceled));
    }
    ChildOutput result;
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    result.timed_out = timed_out;
    result.out = out.take();
    result.err = err.take();
    return result;
}

}  // namespace

Expected<ChildOutput, std::error_code> run_to_completion(const ChildCommand& command, const RunStop& stop) {
    if (command.program.empty()) {
        return runner::unexpected(std::error_code{ENOENT, std::system_category()});
    }
    try {
        // The exit is learnt without reaping, so the group id stays reserved
        // until the run is over. Declared before the child, so that its
        // thread, if it has one, is joined only once the child is gone.
        ChildExit exit;
        auto started = detail::spawn_child(command, stop);
        if (!started) {
            return runner::unexpected(started.error());
        }
        if (auto error = exit.watch(started->child.pid())) {
            return runner::unexpected(error);
        }
        return drive(started->child, exit.fd(), std::move(started->input), std::move(started->output),
                     std::move(started->error), command, stop);
    } catch (const std::bad_alloc&) {
        return runner::unexpected(std::make_error_code(std::errc::not_enough_memory));
    }
}

Expected<ChildOutput, std::error_code> run_to_completion(const ChildCommand& command) {
    return run_to_completion(command, process_run_stop());
}

}  // namespace runner::platform
