#pragma once

// What a watch of the stop signals (signals.hpp) does with them, and when.

#include <chrono>
#include <functional>

namespace runner::platform {

// What a watch does with the stop signals it receives, on its own thread.
struct StopHandlers {
    // The first signal: the process is asked to stop.
    std::function<void(int)> on_request;
    // A later signal that is not a repeat of the first: the stop is urgent,
    // its graces are to be cut short.
    std::function<void(int)> on_hurry;
    // The process has not ended in time after the first signal: ends what
    // must not outlive it. The watch then ends the process by that signal.
    std::function<void(int)> on_overdue;
};

struct StopTimes {
    // The first signal again within this span counts as the same request:
    // `timeout` sends its signal to the process and then to its whole
    // process group, and a terminal may deliver one key press twice.
    std::chrono::milliseconds repeat_window{100};
    // From the first signal to on_overdue, whatever the process is stuck in
    // (a report write to a reader that never reads, say).
    std::chrono::milliseconds overdue_after{3000};
    // From a hurry to on_overdue, when that comes sooner.
    std::chrono::milliseconds overdue_after_hurry{1000};
};

}  // namespace runner::platform
