#pragma once

// What the stop signals received so far call for, the same on every system
// (signals.cpp, signals_windows.cpp): the first asks the run to stop, a
// later one (other than a repeat of the first within the repeat window)
// hurries it, and once the stop is overdue the process ends by the first.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

#include "runner/platform/stop_handlers.hpp"

namespace runner::platform::detail {

class StopSequence {
public:
    using Clock = std::chrono::steady_clock;

    StopSequence(const StopHandlers& handlers, const StopTimes& times, std::atomic<int>& received) noexcept
        : handlers_(handlers), times_(times), received_(received) {}

    // When the process must have ended; none before the first signal.
    std::optional<Clock::time_point> overdue_at() const noexcept { return overdue_at_; }

    // How long a wait may last before the stop is overdue, in milliseconds,
    // rounded up so that the wake-up is never early; nullopt for no limit.
    std::optional<long long> wait_limit() const {
        if (!overdue_at_) {
            return std::nullopt;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*overdue_at_ - Clock::now()).count();
        return std::max<long long>(left, 0);
    }

    bool overdue(Clock::time_point now) const noexcept { return overdue_at_ && now >= *overdue_at_; }

    // Tells the overdue handler and returns the first signal, by which the
    // caller then ends the process.
    [[nodiscard]] int tell_overdue() const {
        call(handlers_.on_overdue, first_);
        return first_;
    }

    void received(int signal, Clock::time_point now) {
        if (first_ == 0) {
            first_ = signal;
            first_at_ = now;
            overdue_at_ = now + times_.overdue_after;
            received_.store(signal);
            call(handlers_.on_request, signal);
        } else if (!hurried_ && !(signal == first_ && now - first_at_ < times_.repeat_window)) {
            hurried_ = true;
            overdue_at_ = std::min(*overdue_at_, now + times_.overdue_after_hurry);
            call(handlers_.on_hurry, signal);
        }
    }

private:
    static void call(const std::function<void(int)>& handler, int signal) {
        if (handler) {
            handler(signal);
        }
    }

    const StopHandlers& handlers_;
    const StopTimes& times_;
    std::atomic<int>& received_;
    int first_ = 0;
    Clock::time_point first_at_;
    bool hurried_ = false;
    std::optional<Clock::time_point> overdue_at_;
};

}  // namespace runner::platform::detail
