#include <windows.h>

#include <algorithm>
#include <csignal>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "runner/platform/paths.hpp"
#include "runner/platform/signals.hpp"
#include "runner/platform/stop_sequence.hpp"

// Windows has no stop signals: a console program learns of Ctrl-C,
// Ctrl-Break and the closing of its console through a console control
// handler, which the system calls on a thread it makes for each event. The
// events are given the numbers of the C runtime's signals: SIGINT for
// Ctrl-C, SIGBREAK for Ctrl-Break, SIGTERM for the console closing, the
// user logging off or the system shutting down.

namespace runner::platform {

namespace {

// What ends a program that Ctrl-C interrupted: its exit code tells callers
// that it did not end by itself.
constexpr DWORD control_c_exit = 0xC000013AUL;  // STATUS_CONTROL_C_EXIT

int signal_of(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT: return SIGINT;
        case CTRL_BREAK_EVENT: return SIGBREAK;
        default: return SIGTERM;
    }
}

}  // namespace

std::string stop_signal_name(int signal) {
    switch (signal) {
        case SIGINT: return "SIGINT";
        case SIGBREAK: return "SIGBREAK";
        case SIGTERM: return "SIGTERM";
        default: return "signal " + std::to_string(signal);
    }
}

namespace {

// An event's handle, closed with its owner.
class Event {
public:
    explicit Event(bool manual_reset) : handle_(CreateEventW(nullptr, manual_reset, FALSE, nullptr)) {}
    ~Event() {
        if (handle_ != nullptr) {
            CloseHandle(handle_);
        }
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    HANDLE get() const noexcept { return handle_; }

private:
    HANDLE handle_;
};

}  // namespace

struct StopSignals::Descriptors {
    Event ready{false};  // set when `pending` gained a signal
    Event quit{true};    // tells the watching thread to end
    std::mutex mutex;
    std::deque<int> pending;

    void post(int signal) {
        {
            const std::lock_guard lock(mutex);
            pending.push_back(signal);
        }
        SetEvent(ready.get());
    }

    int take() {
        const std::lock_guard lock(mutex);
        if (pending.empty()) {
            return 0;
        }
        const int signal = pending.front();
        pending.pop_front();
        return signal;
    }
};

namespace {

// The watch whose events the handler passes on, if one lives. The handler
// has no argument to carry it, so it is the one piece of global state here;
// the mutex keeps a watch from being destroyed while a handler posts to it.
std::mutex active_mutex;
StopSignals::Descriptors* active_watch = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
    {
        const std::lock_guard lock(active_mutex);
        if (active_watch == nullptr) {
            return FALSE;  // the default: the process ends at once
        }
        active_watch->post(signal_of(event));
    }
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // The system ends the process as soon as this returns: the watch
        // ends it instead, once the run has been cleaned up (or the system
        // does, after its own grace period).
        Sleep(INFINITE);
    }
    return TRUE;
}

std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

}  // namespace

Expected<std::unique_ptr<StopSignals>, std::error_code> StopSignals::start(StopHandlers handlers, StopTimes times) {
    auto fds = std::make_unique<Descriptors>();
    if (fds->ready.get() == nullptr || fds->quit.get() == nullptr) {
        return runner::unexpected(last_error());
    }
    Descriptors* events = fds.get();
    {
        const std::lock_guard lock(active_mutex);
        if (active_watch != nullptr) {
            return runner::unexpected(std::make_error_code(std::errc::device_or_resource_busy));
        }
        active_watch = events;
    }
    const auto deactivate = [] {
        const std::lock_guard lock(active_mutex);
        active_watch = nullptr;
    };
    if (SetConsoleCtrlHandler(on_console_event, TRUE) == FALSE) {
        const std::error_code error = last_error();
        deactivate();
        return runner::unexpected(error);
    }
    try {
        auto watch = std::make_unique<StopSignals>(Key{}, std::move(fds), std::move(handlers), times);
        watch->thread_ = std::thread([w = watch.get()] { w->watch(); });
        return watch;
    } catch (const std::system_error& error) {
        SetConsoleCtrlHandler(on_console_event, FALSE);
        deactivate();
        return runner::unexpected(error.code());
    }
}

StopSignals::StopSignals(Key, std::unique_ptr<Descriptors> fds, StopHandlers handlers, StopTimes times) noexcept
    : fds_(std::move(fds)), handlers_(std::move(handlers)), times_(times) {}

StopSignals::~StopSignals() {
    SetConsoleCtrlHandler(on_console_event, FALSE);
    {
        const std::lock_guard lock(active_mutex);
        if (active_watch == fds_.get()) {
            active_watch = nullptr;
        }
    }
    if (thread_.joinable()) {
        SetEvent(fds_->quit.get());
        thread_.join();
    }
}

void StopSignals::watch() noexcept {
    detail::StopSequence sequence(handlers_, times_, received_);
    for (;;) {
        const auto limit = sequence.wait_limit();
        const DWORD timeout = limit ? static_cast<DWORD>(std::min<long long>(*limit, INFINITE - 1)) : INFINITE;
        const HANDLE events[] = {fds_->ready.get(), fds_->quit.get()};
        const DWORD woke = WaitForMultipleObjects(2, events, FALSE, timeout);
        if (woke == WAIT_OBJECT_0 + 1 || woke == WAIT_FAILED) {
            return;
        }
        const auto now = detail::StopSequence::Clock::now();
        if (woke == WAIT_TIMEOUT || sequence.overdue(now)) {
            end_by_signal(sequence.tell_overdue());
        }
        // One wake-up may stand for several events.
        for (int signal = fds_->take(); signal != 0; signal = fds_->take()) {
            sequence.received(signal, now);
        }
    }
}

void end_by_signal(int /*signal*/) noexcept {
    restore_console_code_page();
    // As an interrupted Windows program ends, whichever event it was.
    TerminateProcess(GetCurrentProcess(), control_c_exit);
    ExitProcess(control_c_exit);
}

std::string_view signal_name(int signal) noexcept {
    struct Named {
        int number;
        std::string_view name;
    };
    // The signals the C runtime has on Windows.
    static constexpr Named names[] = {
        {SIGINT, "SIGINT"},   {SIGILL, "SIGILL"},     {SIGFPE, "SIGFPE"},   {SIGSEGV, "SIGSEGV"},
        {SIGTERM, "SIGTERM"}, {SIGBREAK, "SIGBREAK"}, {SIGABRT, "SIGABRT"},
    };
    for (const Named& named : names) {
        if (named.number == signal) {
            return named.name;
        }
    }
    return {};
}

}  // namespace runner::platform
