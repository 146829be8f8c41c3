#pragma once

// Where the stop watch reads the stop signals from, which Linux and plain
// POSIX make each their own way (signals_linux.cpp, signals_plain_posix.cpp).
// Private to the platform layer.

#include <signal.h>

#include <memory>
#include <system_error>

#include "runner/base/expected.hpp"

namespace runner::platform::detail {

// SIGINT, SIGTERM and SIGHUP: the signals that stop a run.
sigset_t stop_signal_set();

// A descriptor that turns readable when a stop signal arrives, the signals
// being blocked in every thread meanwhile.
class SignalSource {
public:
    // Starts taking the stop signals, which the calling thread has blocked.
    static Expected<std::unique_ptr<SignalSource>, std::error_code> open();

    virtual ~SignalSource() = default;
    SignalSource(const SignalSource&) = delete;
    SignalSource& operator=(const SignalSource&) = delete;

    // The descriptor to poll.
    virtual int fd() const noexcept = 0;
    // The next signal, or 0 when none could be read.
    virtual int read_signal() const noexcept = 0;

protected:
    SignalSource() = default;
};

}  // namespace runner::platform::detail
