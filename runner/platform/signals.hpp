#pragma once

// The signals that ask a process to stop (SIGINT, SIGTERM, SIGHUP), taken
// away from their default action and received as ordinary events.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "runner/base/expected.hpp"
#include "runner/platform/stop_handlers.hpp"

namespace runner::platform {

// While it lives, SIGINT, SIGTERM and SIGHUP are blocked in every thread and
// read on a thread of its own (through a signalfd where the system has one,
// else from a pipe fed by a thread that takes them with sigwait), so nothing
// runs inside a signal handler. No number of signals ends the process at once: the first
// is a request, a later one a hurry, and the watch itself ends the process
// by the first signal once it is overdue. Blocking works through the signal
// mask that threads inherit, so it must be started on the main thread before
// any other thread exists.
class StopSignals {
public:
    // The error when the descriptors or the thread cannot be made;
    // the signals keep their default action then.
    static Expected<std::unique_ptr<StopSignals>, std::error_code> start(StopHandlers handlers, StopTimes times = {});

    // Stops the watching thread and restores the calling thread's signal
    // mask; a signal that arrived meanwhile then takes its default action.
    // Call it on the thread that started the watch.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The first signal received, or 0.
    int received() const noexcept { return received_.load(); }

    struct Descriptors;
    // Made by start alone (the key is private).
    class Key {
        friend class StopSignals;
        Key() = default;
    };
    StopSignals(Key, std::unique_ptr<Descriptors> fds, StopHandlers handlers, StopTimes times) noexcept;

private:
    void watch() noexcept;

    std::unique_ptr<Descriptors> fds_;
    StopHandlers handlers_;
    StopTimes times_;
    std::atomic<int> received_{0};
    std::thread thread_;
};

// The name of `signal` with its "SIG" ("SIGSEGV"), or empty for one this
// system does not have or this table does not know.
std::string_view signal_name(int signal) noexcept;
// "SIGINT", "SIGTERM" or "SIGHUP" for a stop signal, "signal <n>" for any
// other.
std::string stop_signal_name(int signal);

// Ends the process by `signal` with its default action, as if it had never
// been caught: the convention by which a shell or a CI system tells an
// interrupted run (status 128 + signal). Flushes nothing. Async-signal-safe.
[[noreturn]] void end_by_signal(int signal) noexcept;

}  // namespace runner::platform
