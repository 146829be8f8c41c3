#pragma once

// The live suite's registry, for the programs that run it: the suite's own
// main (live_main.cpp) and the leak soak (e2e/live_soak_test.cpp).

#include <span>

#include "runner/runner.hpp"

// Every case of tests/live_tests.cpp, in ascending byte order of the names,
// as runner::test_main takes them. The records live as long as the process.
std::span<const runner::TestRecord* const> live_cases();
