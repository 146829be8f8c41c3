// The child of a run_to_completion on POSIX: one poll over its pipes, its
// exit descriptor and the stop switch's descriptors; its process group
// signalled to end it.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "runner/platform/pipe.hpp"
#include "runner/platform/process_system.hpp"
#include "runner/platform/run_stop_posix.hpp"
#include "runner/platform/spawn_impl.hpp"
#include "runner/platform/unique_fd.hpp"

namespace runner::platform::detail {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// A pipe holds 64 KiB by default, so a read rarely returns more.
using ReadBuffer = std::array<std::uint8_t, std::size_t{64} * 1024>;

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

    Expected<void, std::error_code> watch(pid_t pid) {
        auto descriptor = exit_descriptor(pid);
        if (!descriptor) {
            return runner::unexpected(descriptor.error());
        }
        if (descriptor->get() >= 0) {
            fd_ = std::move(*descriptor);
            return {};
        }
        auto pipe = make_pipe();
        if (!pipe) {
            return runner::unexpected(pipe.error());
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
            return runner::unexpected(error.code());
        }
        return {};
    }

    int fd() const noexcept { return fd_.get(); }

private:
    UniqueFd fd_;  // the pidfd, or the read end of the waiter's pipe
    UniqueFd write_end_;
    std::thread waiter_;
};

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

// One output stream being drained.
struct OutputPipe {
    UniqueFd fd;
    CapturedStream captured;
};

}  // namespace

struct SystemChild::State {
    State(StartedChild started, std::string_view input_bytes, const RunStop& run_stop) noexcept
        : input(std::move(started.input)),
          input_left(input_bytes),
          output{std::move(started.output), {}},
          error{std::move(started.error), {}},
          process(std::move(started.child)),
          stop(&run_stop) {}

    // The exit is learnt without reaping, so the group id stays reserved
    // until the run is over. First, so that its thread, if it has one, is
    // joined only once the child is gone.
    ChildExit exit;
    UniqueFd input;
    std::string_view input_left;
    OutputPipe output;
    OutputPipe error;
    // After the pipes, so that it is ended before they are closed.
    ChildProcess process;
    std::optional<BrokenPipeGuard> guard;
    const RunStop* stop;
    ReadBuffer buffer;

    OutputPipe& pipe(ChildStream stream) noexcept { return stream == ChildStream::output ? output : error; }
};

SystemChild::SystemChild(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
SystemChild::SystemChild(SystemChild&&) noexcept = default;
SystemChild::~SystemChild() = default;

Expected<SystemChild, std::error_code> SystemChild::start(const ChildCommand& command, const RunStop& stop) {
    if (command.program.empty()) {
        return runner::unexpected(std::error_code{ENOENT, std::system_category()});
    }
    auto started = spawn_child(command, stop);
    if (!started) {
        return runner::unexpected(started.error());
    }
    auto state = std::make_unique<State>(std::move(*started), command.input, stop);
    if (auto watched = state->exit.watch(state->process.pid()); !watched) {
        return runner::unexpected(watched.error());
    }
    if (state->input_left.empty()) {
        state->input.reset();
    } else {
        const int flags = ::fcntl(state->input.get(), F_GETFL);
        if (flags < 0 || ::fcntl(state->input.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
            return runner::unexpected(last_error());
        }
        state->guard.emplace();
    }
    return SystemChild(std::move(state));
}

bool SystemChild::reading(ChildStream stream) const noexcept { return state_->pipe(stream).fd.get() >= 0; }

Expected<ChildEvents, std::error_code> SystemChild::wait(ChildWatch watch, std::optional<Clock::time_point> deadline) {
    State& state = *state_;
    std::array<pollfd, 6> fds{};
    std::size_t count = 0;
    constexpr std::size_t none = fds.size();
    const auto add = [&](int fd, short events) {
        if (fd < 0) {
            return none;
        }
        fds[count++] = pollfd{fd, events, 0};
        return count - 1;
    };
    const RunStop::Wakes* wakes = state.stop->wakes();
    const std::size_t out_at = add(state.output.fd.get(), POLLIN);
    const std::size_t err_at = add(state.error.fd.get(), POLLIN);
    const std::size_t input_at = add(state.input.get(), POLLOUT);
    const std::size_t exit_at = watch.exit ? add(state.exit.fd(), POLLIN) : none;
    const std::size_t stop_at = watch.stop && wakes != nullptr ? add(wakes->requested.fd(), POLLIN) : none;
    const std::size_t hurry_at = watch.hurry && wakes != nullptr ? add(wakes->hurried.fd(), POLLIN) : none;

    ChildEvents events;
    if (::poll(fds.data(), count, poll_timeout(deadline)) < 0) {
        if (errno == EINTR) {
            return events;
        }
        return runner::unexpected(last_error());
    }
    const auto ready = [&](std::size_t at) { return at != none && fds[at].revents != 0; };
    events.output = ready(out_at);
    events.error = ready(err_at);
    events.input = ready(input_at);
    events.exit = ready(exit_at);
    events.stop = ready(stop_at);
    events.hurry = ready(hurry_at);
    return events;
}

void SystemChild::read(ChildStream stream) noexcept {
    OutputPipe& pipe = state_->pipe(stream);
    ReadBuffer& buffer = state_->buffer;
    const ssize_t n = ::read(pipe.fd.get(), buffer.data(), buffer.size());
    if (n > 0) {
        if (!pipe.captured.append(buffer.data(), static_cast<std::size_t>(n))) {
            pipe.fd.reset();
        }
    } else if (n == 0) {
        pipe.fd.reset();
    } else if (errno != EINTR && errno != EAGAIN) {
        pipe.captured.fail();
        pipe.fd.reset();
    }
}

void SystemChild::write() noexcept {
    State& state = *state_;
    std::string_view& input = state.input_left;
    const ssize_t n = ::write(state.input.get(), input.data(), input.size());
    if (n >= 0) {
        input.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EPIPE) {
        state.guard->note_broken();
        input = {};
    } else if (errno != EINTR && errno != EAGAIN) {
        input = {};
    }
    if (input.empty()) {
        state.input.reset();
    }
}

GroupEnd SystemChild::end_group(GroupEnd how) noexcept {
    state_->process.signal_group(how == GroupEnd::kill ? SIGKILL : SIGTERM);
    return how;
}

Expected<ChildOutput, std::error_code> SystemChild::finish() noexcept {
    State& state = *state_;
    const auto reaped = state.process.wait();
    if (!reaped) {
        return runner::unexpected(reaped.error());
    }
    const int status = *reaped;
    ChildOutput result;
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    result.out = state.output.captured.take();
    result.err = state.error.captured.take();
    state.output.fd.reset();
    state.error.fd.reset();
    state.input.reset();
    return result;
}

}  // namespace runner::platform::detail
