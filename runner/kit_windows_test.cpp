// The kit on Windows alone: the signals its C runtime names.

#include <gtest/gtest.h>

#include <csignal>
#include <utility>

#include "runner/kit.hpp"

namespace {

TEST(KitText, SignalsAreTheCRuntimes) {
    // The signals the Windows C runtime has, and one it lacks (SIGKILL's number elsewhere).
    for (const auto& [signal, name] :
         {std::pair{SIGSEGV, "SIGSEGV"}, std::pair{SIGBREAK, "SIGBREAK"}, std::pair{SIGABRT, "SIGABRT"},
          std::pair{9, "signal 9"}, std::pair{0, "signal 0"}}) {
        EXPECT_EQ(runner::kit::signal_name(signal), name);
    }
}

}  // namespace
