// The live suite's program: its cases (live_tests.cpp) handed to the runner.

#include "live_cases.hpp"
#include "live_support.hpp"
#include "runner/runner.hpp"

int main(int argc, char** argv) {
    live_suite::kivo_binary();  // resolved against the working directory the suite starts in
    live_suite::warn_if_tool_cannot_run();
    runner::test_main(live_cases(), argc, argv);
}
