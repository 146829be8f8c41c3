#pragma once

// The runner's entry: what a suite's main calls.

#include <cstddef>

#include "runner/check.hpp"
#include "runner/test_record.hpp"

namespace runner {

// Reads the process's command line and the runner's
// environment settings, then lists or runs the selected tests of `tests`
// and reports them. Returns when every selected test passed, or after a
// listing or the help screen; ends the process with exit status 101 itself
// after a failed run, a bad command line or an output error.
void test_main(const TestRecord* const* tests, std::size_t count);

}  // namespace runner
