// POSIX signals: Windows has console control events instead
// (signals_windows_test.cpp; the interrupt itself is checked end to end by
// e2e/windows/check.py, as Wine delivers no console event a test could send).
#ifndef _WIN32
#include "runner/platform/signals.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "runner/testing/waits.hpp"

namespace runner::platform {
namespace {

// Each case runs in a child process of its own (a death test): the watch
// blocks signals for every thread, and an overdue stop ends the process.
class StopSignalsTest : public testing::Test {
protected:
    StopSignalsTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Starts a watch that records the first signal and says on standard error
// what it was asked to do, sends `first` and waits for the watch to take it.
std::unique_ptr<StopSignals> watch_and_send(int first, runner::test_support::Watched<int>& seen, StopTimes times = {}) {
    StopHandlers handlers;
    handlers.on_request = [&seen](int signal) { seen.store(signal); };
    handlers.on_hurry = [](int signal) { std::fprintf(stderr, "hurry %d\n", signal); };
    handlers.on_overdue = [](int signal) { std::fprintf(stderr, "overdue %d\n", signal); };
    auto started = StopSignals::start(std::move(handlers), times);
    if (!started) {
        ::_exit(3);
    }
    ::kill(::getpid(), first);
    seen.wait_until([](int signal) { return signal != 0; });
    return std::move(started).value();
}

// Short spans, so that the cases end quickly.
constexpr StopTimes quick{std::chrono::milliseconds(200), std::chrono::milliseconds(600),
                          std::chrono::milliseconds(100)};

TEST_F(StopSignalsTest, FirstSignalIsAnEventNotAnEnd) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        EXPECT_EXIT(
            {
                runner::test_support::Watched<int> seen{0};
                const auto watch = watch_and_send(signal, seen);
                ::_exit(seen.load() == signal && watch->received() == signal ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }
}

// However stuck the process is, it ends by the first signal once overdue,
// after the overdue handler has run, and not before.
TEST_F(StopSignalsTest, OverdueWatchCleansUpAndEndsTheProcessByTheFirstSignal) {
    EXPECT_EXIT(
        {
            runner::test_support::Watched<int> seen{0};
            const auto sent = std::chrono::steady_clock::now();
            const auto watch = watch_and_send(SIGTERM, seen, quick);
            ::sleep(10);  // stuck; bounded, should the watch not end it
            ::_exit(std::chrono::steady_clock::now() - sent < quick.overdue_after ? 4 : 1);
        },
        testing::KilledBySignal(SIGTERM), "^overdue 15\n$");
}

// The same signal again within the window (as `timeout` sends it, to the
// process and then to its group) is the same request: no hurry, and the
// process still ends only when overdue.
TEST_F(StopSignalsTest, RepeatWithinTheWindowIsOneRequest) {
    EXPECT_EXIT(
        {
            runner::test_support::Watched<int> seen{0};
            const auto watch = watch_and_send(SIGTERM, seen, quick);
            ::kill(::getpid(), SIGTERM);
            ::sleep(10);
            ::_exit(1);
        },
        testing::KilledBySignal(SIGTERM), "^overdue 15\n$");
}

// A second, distinct signal hurries the stop and brings the end closer; the
// process still ends by the first signal, after the cleanup.
TEST_F(StopSignalsTest, LaterSignalHurriesWithoutSkippingTheCleanup) {
    for (const auto& [second, pause] : {std::pair{SIGTERM, 0}, std::pair{SIGINT, 300}}) {
        SCOPED_TRACE(second);
        EXPECT_EXIT(
            {
                runner::test_support::Watched<int> seen{0};
                const auto watch = watch_and_send(SIGINT, seen, quick);
                std::this_thread::sleep_for(std::chrono::milliseconds(pause));
                const auto sent = std::chrono::steady_clock::now();
                ::kill(::getpid(), second);
                // Woken by the end; well before overdue_after otherwise.
                std::this_thread::sleep_for(std::chrono::milliseconds(450));
                ::_exit(std::chrono::steady_clock::now() - sent >= std::chrono::milliseconds(450) ? 1 : 5);
            },
            testing::KilledBySignal(SIGINT), "^hurry " + std::to_string(second) + "\noverdue 2\n$");
    }
}

TEST_F(StopSignalsTest, EndBySignalEndsTheProcessAsTheSignalWould) {
    EXPECT_EXIT(
        {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGINT);
            ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
            end_by_signal(SIGINT);
        },
        testing::KilledBySignal(SIGINT), "");
}

TEST_F(StopSignalsTest, WatchEndsCleanlyWithoutASignal) {
    EXPECT_EXIT(
        {
            {
                StopHandlers handlers;
                handlers.on_request = [](int) { ::_exit(2); };
                auto started = StopSignals::start(std::move(handlers));
                if (!started) {
                    ::_exit(3);
                }
            }
            // The mask is restored: the signal takes its default action.
            ::kill(::getpid(), SIGHUP);
            ::_exit(1);
        },
        testing::KilledBySignal(SIGHUP), "");
}

// Without a descriptor to spare, the watch cannot start: the error says
// why, and the signals are as they were before.
TEST_F(StopSignalsTest, StartThatFailsLeavesTheSignalsAsTheyWere) {
    EXPECT_EXIT(
        {
            const rlimit none{};  // no descriptor may be opened
            if (::setrlimit(RLIMIT_NOFILE, &none) != 0) ::_exit(4);
            StopHandlers handlers;
            handlers.on_request = [](int) { ::_exit(2); };
            const auto started = StopSignals::start(std::move(handlers));
            if (started.has_value()) ::_exit(3);
            // Compared without a virtual call: with no descriptor to spare,
            // the undefined-behaviour checker cannot vet a vtable pointer.
            const std::error_code error = started.error();
            if (error.value() != EMFILE || &error.category() != &std::system_category()) ::_exit(5);
            ::kill(::getpid(), SIGHUP);
            ::_exit(1);
        },
        testing::KilledBySignal(SIGHUP), "");
}

}  // namespace
}  // namespace runner::platform

#endif  // _WIN32
