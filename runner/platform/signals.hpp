#pragma once

// The signals that ask a process to stop (SIGINT, SIGTERM, SIGHUP), taken
// away from their default action and received as ordinary events.

#include <atomic>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <variant>

namespace runner::platform {

// While it lives, SIGINT, SIGTERM and SIGHUP are blocked in every thread and
// read on a thread of its own through a signalfd, so nothing runs inside a
// signal handler. On the first of them it calls `on_first` with the signal,
// on its thread; any later one ends the process at once by that signal.
// Blocking works through the signal mask that threads inherit, so it must be
// started on the main thread before any other thread exists.
class StopSignals {
public:
    // The error when the descriptors or the thread cannot be made;
    // the signals keep their default action then.
    static std::variant<std::unique_ptr<StopSignals>, std::error_code> start(std::function<void(int)> on_first);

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
    StopSignals(Key, std::unique_ptr<Descriptors> fds, std::function<void(int)> on_first) noexcept;

private:
    void watch() noexcept;

    std::unique_ptr<Descriptors> fds_;
    std::function<void(int)> on_first_;
    std::atomic<int> received_{0};
    std::thread thread_;
};

// Ends the process by `signal` with its default action, as if it had never
// been caught: the convention by which a shell or a CI system tells an
// interrupted run (status 128 + signal). Flushes nothing. Async-signal-safe.
[[noreturn]] void end_by_signal(int signal) noexcept;

}  // namespace runner::platform
