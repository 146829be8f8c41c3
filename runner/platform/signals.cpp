/*
 * Turns SIGINT, SIGTERM and SIGHUP into descriptor events that a watching thread polls and passes
 * to a StopSequence, which decides how long to wait and when the process is overdue. The order in
 * start matters: the signals are blocked first, so that the signal source and the watching thread
 * are made under that mask, and the destructor ends the thread before it restores the mask. The
 * thread stops either on the quit wake-up or by ending the whole process with a signal.
 */
#include "runner/platform/signals.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "runner/base/scope_guard.hpp"
#include "runner/platform/pipe.hpp"
#include "runner/platform/signal_source.hpp"
#include "runner/platform/stop_sequence.hpp"
#include "runner/platform/unique_fd.hpp"

namespace runner::platform {

namespace detail {

sigset_t stop_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace detail

// Only the three stop signals have names here: SIGQUIT gives "signal 3", where signal_name gives
// "SIGQUIT".
std::string stop_signal_name(int signal) {
    switch (signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "signal " + std::to_string(signal);
    }
}

// The stop signals come from a source of each variant's own
// (signals_linux.cpp, signals_plain_posix.cpp).
struct StopSignals::Descriptors {
    std::unique_ptr<detail::SignalSource> signals;
    WakeFd quit;  // tells the watching thread to end
    // The mask of the thread that called start, kept for the destructor to put back.
    sigset_t previous_mask{};
};

Expected<std::unique_ptr<StopSignals>, std::error_code> StopSignals::start(StopHandlers handlers, StopTimes times) {
    auto fds = std::make_unique<Descriptors>();
    const sigset_t set = detail::stop_signal_set();
    // pthread_sigmask returns its error instead of setting errno, and the same call saves the old
    // mask.
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &set, &fds->previous_mask); error != 0) {
        return runner::unexpected(std::error_code(error, std::system_category()));
    }
    // A copy, because the guard can still run after fds has been moved into the watch and
    // destroyed with it.
    const sigset_t previous = fds->previous_mask;
    auto restore_mask = runner::ScopeGuard([&previous] { ::pthread_sigmask(SIG_SETMASK, &previous, nullptr); });
    auto quit = WakeFd::make();
    if (!quit) {
        return runner::unexpected(quit.error());
    }
    fds->quit = std::move(*quit);
    auto signals = detail::SignalSource::open();
    if (!signals) {
        return runner::unexpected(signals.error());
    }
    fds->signals = std::move(*signals);
    try {
        auto watch = std::make_unique<StopSignals>(Key{}, std::move(fds), std::move(handlers), times);
        // The raw pointer stays good when the unique_ptr is returned, since the object itself does
        // not move, and the destructor joins the thread before the members go. If the thread
        // cannot be made, thread_ stays unjoinable and the destructor skips the join.
        watch->thread_ = std::thread([w = watch.get()] { w->watch(); });
        // From here on the signals stay blocked until the destructor restores the mask.
        restore_mask.dismiss();
        return watch;
    } catch (const std::system_error& error) {
        return runner::unexpected(error.code());
    }
}

StopSignals::StopSignals(Key, std::unique_ptr<Descriptors> fds, StopHandlers handlers, StopTimes times) noexcept
    : fds_(std::move(fds)), handlers_(std::move(handlers)), times_(times) {}

StopSignals::~StopSignals() {
    if (thread_.joinable()) {
        fds_->quit.set();
        thread_.join();
    }
    // Copied out first, as the mask lives in the descriptors that the next line frees.
    const sigset_t previous = fds_->previous_mask;
    fds_.reset();
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void StopSignals::watch() noexcept {
    detail::StopSequence sequence(handlers_, times_, received_);
    for (;;) {
        const auto limit = sequence.wait_limit();
        // Without a limit the timeout is -1 and poll waits for as long as it takes; a limit of
        // 1500 waits at most 1500 milliseconds.
        const int timeout = limit ? static_cast<int>(std::min<long long>(*limit, INT_MAX)) : -1;
        pollfd fds[2] = {{fds_->signals->fd(), POLLIN, 0}, {fds_->quit.fd(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0) {
            // An interrupted poll is no event: the loop asks the sequence for its limit afresh.
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Looked at first, so that a watch being destroyed neither handles a signal nor ends the
        // process in the same wake-up.
        if (fds[1].revents != 0) {
            return;
        }
        const auto now = detail::StopSequence::Clock::now();
        // The clock is checked as well as the timeout, because signals that keep arriving make
        // poll return early each time.
        if (ready == 0 || sequence.overdue(now)) {
            end_by_signal(sequence.tell_overdue());
        }
        if (fds[0].revents == 0) {
            continue;
        }
        if (const int signal = fds_->signals->read_signal(); signal != 0) {
            sequence.received(signal, now);
        }
    }
}

void end_by_signal(int signal) noexcept {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(signal, &default_action, nullptr);
    // Holds this one signal, so the rest of the mask is untouched. A signal raised while blocked
    // stays pending and is delivered when it is unblocked.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    // raise directs the signal at this thread, where it is now unblocked;
    // every other thread keeps it blocked, so it cannot be taken elsewhere.
    ::raise(signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    // Not reached for a signal whose default action ends the process.
    ::_exit(128 + signal);
}

std::string_view signal_name(int signal) noexcept {
    // POSIX names these; each system numbers them its own way, so the table
    // is of the macros, not the numbers.
    struct Named {
        int number;
        std::string_view name;
    };
    static constexpr Named names[] = {
        {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
        {SIGTRAP, "SIGTRAP"},     {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
        {SIGKILL, "SIGKILL"},     {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
        {SIGPIPE, "SIGPIPE"},     {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"}, {SIGCHLD, "SIGCHLD"},
        {SIGCONT, "SIGCONT"},     {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"}, {SIGTTIN, "SIGTTIN"},
        {SIGTTOU, "SIGTTOU"},     {SIGURG, "SIGURG"},   {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},
        {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGSYS, "SIGSYS"},
    };
    for (const Named& named : names) {
        if (named.number == signal) {
            return named.name;
        }
    }
    // Real-time signals, for example, end up here; the caller tells an unknown signal by the empty
    // view.
    return {};
}

}  // namespace runner::platform
