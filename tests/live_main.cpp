// The live suite's program: its cases (live_tests.cpp) handed to the runner.

#include "home_watch.hpp"
#include "live_cases.hpp"
#include "live_support.hpp"
#include "runner/runner.hpp"

int main(int argc, char** argv) {
    // Resolved against the working directory the suite starts in, and named
    // in the JUnit file for CI servers, which cannot tell it otherwise.
    const runner::ReportProperty properties[] = {{"kivo_binary", live_suite::kivo_binary()}};
    live_suite::warn_if_tool_cannot_run();
    // The first look at the real home's kivo paths, before any case.
    live_suite::watch_real_home();
    // KIVO_TEST_UPDATE_GOLDEN rewrites the golden files there.
    runner::test_main(live_cases(), argc, argv, properties, live_suite::golden_dir());
}
