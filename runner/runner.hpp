#pragma once

// The runner's entry: what a suite's main calls.

#include <span>

#include "runner/check.hpp"
#include "runner/core/test_record.hpp"

namespace runner {

// Reads the command line that `main` received (`argc` and `argv`, the
// program's path first) and the runner's environment settings, then lists or
// runs the selected tests of `tests` and reports them. `tests` must be in
// strictly ascending byte order of their names (registration.hpp builds such
// a registry). Returns when every selected test passed, or after a listing or
// the help screen; ends the process with exit status 101 itself after a
// failed run, a bad command line or an output error. SIGINT, SIGTERM and
// SIGHUP stop the run (their tools ended, their sandboxes deleted) and then
// end the process by that signal.
void test_main(std::span<const TestRecord* const> tests, int argc, const char* const* argv);

}  // namespace runner
