/*
 * Opens a signalfd for the stop signals and wraps it as a SignalSource, whose read_signal() takes
 * one pending signal per call.
 */
#include "runner/platform/signal_source.hpp"

#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "runner/platform/unique_fd.hpp"

// Linux takes the stop signals through a signalfd.

namespace runner::platform::detail {

namespace {

class SignalFd final : public SignalSource {
public:
    explicit SignalFd(UniqueFd fd) noexcept : fd_(std::move(fd)) {}

    int fd() const noexcept override { return fd_.get(); }

    int read_signal() const noexcept override {
        signalfd_siginfo info{};
        // Without SFD_NONBLOCK this waits while nothing is pending; a failed or interrupted read
        // gives 0, which is no signal's number.
        if (::read(fd_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
            return 0;
        }
        return static_cast<int>(info.ssi_signo);
    }

private:
    UniqueFd fd_;
};

}  // namespace

Expected<std::unique_ptr<SignalSource>, std::error_code> SignalSource::open() {
    const sigset_t set = stop_signal_set();
    // The set has to be blocked in every thread, or a signal can take its usual action instead of
    // arriving here.
    UniqueFd fd(::signalfd(-1, &set, SFD_CLOEXEC));
    if (fd.get() < 0) {
        return runner::unexpected(std::error_code(errno, std::system_category()));
    }
    return std::unique_ptr<SignalSource>(std::make_unique<SignalFd>(std::move(fd)));
}

}  // namespace runner::platform::detail
