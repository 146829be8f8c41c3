#include <csignal>
#include <system_error>

#include <gtest/gtest.h>

#include "runner/platform/signals.hpp"

namespace runner::platform {
namespace {

// The control handler has one watch to pass events to: a second watch while
// one lives is refused, and the handler is free again once it is gone.
TEST(StopSignalsWindows, OneWatchAtATime) {
    {
        auto first = StopSignals::start({});
        ASSERT_TRUE(first) << first.error().message();
        EXPECT_EQ((*first)->received(), 0);
        const auto second = StopSignals::start({});
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), std::errc::device_or_resource_busy);
    }
    const auto again = StopSignals::start({});
    EXPECT_TRUE(again) << again.error().message();
}

TEST(StopSignalsWindows, ConsoleEventsGoByTheCRuntimeSignalNames) {
    EXPECT_EQ(stop_signal_name(SIGINT), "SIGINT");
    EXPECT_EQ(stop_signal_name(SIGBREAK), "SIGBREAK");
    EXPECT_EQ(stop_signal_name(SIGTERM), "SIGTERM");
    EXPECT_EQ(stop_signal_name(99), "signal 99");
    EXPECT_EQ(signal_name(SIGSEGV), "SIGSEGV");
    EXPECT_EQ(signal_name(SIGBREAK), "SIGBREAK");
    EXPECT_EQ(signal_name(1), "");
}

}  // namespace
}  // namespace runner::platform
