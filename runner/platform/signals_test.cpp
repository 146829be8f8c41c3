#include "runner/platform/signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <variant>

#include <gtest/gtest.h>

namespace runner::platform {
namespace {

// Each case runs in a child process of its own (a death test): the watch
// blocks signals for every thread, and a second signal ends the process.
class StopSignalsTest : public testing::Test {
protected:
    StopSignalsTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Starts a watch that records the first signal, sends `first` and waits for
// the watch to take it.
std::unique_ptr<StopSignals> watch_and_send(int first, std::atomic<int>& seen) {
    auto started = StopSignals::start([&seen](int signal) {
        seen.store(signal);
        seen.notify_all();
    });
    if (!std::holds_alternative<std::unique_ptr<StopSignals>>(started)) {
        ::_exit(3);
    }
    ::kill(::getpid(), first);
    seen.wait(0);
    return std::get<std::unique_ptr<StopSignals>>(std::move(started));
}

TEST_F(StopSignalsTest, FirstSignalIsAnEventNotAnEnd) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        EXPECT_EXIT(
            {
                std::atomic<int> seen{0};
                const auto watch = watch_and_send(signal, seen);
                ::_exit(seen.load() == signal && watch->received() == signal ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }
}

TEST_F(StopSignalsTest, SecondSignalEndsTheProcessByIt) {
    EXPECT_EXIT(
        {
            std::atomic<int> seen{0};
            const auto watch = watch_and_send(SIGINT, seen);
            ::kill(::getpid(), SIGTERM);
            ::sleep(10);  // bounded, should the second signal not end it
            ::_exit(1);
        },
        testing::KilledBySignal(SIGTERM), "");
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
                auto started = StopSignals::start([](int) { ::_exit(2); });
                if (!std::holds_alternative<std::unique_ptr<StopSignals>>(started)) {
                    ::_exit(3);
                }
            }
            // The mask is restored: the signal takes its default action.
            ::kill(::getpid(), SIGHUP);
            ::_exit(1);
        },
        testing::KilledBySignal(SIGHUP), "");
}

}  // namespace
}  // namespace runner::platform
