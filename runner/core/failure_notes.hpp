#pragma once

// Notes a test sets aside for its failure in the JUnit file for CI servers,
// where they follow its output (the console and the --format reports never
// show them). They belong to the thread that runs the test: the run takes
// them when the test ends, so no lock is needed and no test sees another's.

#include <string>
#include <string_view>

namespace runner {

// Adds `text` to the calling thread's notes, after what is there.
void add_failure_notes(std::string_view text);

// The calling thread's notes, which are then empty again.
std::string take_failure_notes();

}  // namespace runner
