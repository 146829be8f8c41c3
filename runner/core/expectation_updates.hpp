#pragma once

// The expectation files a run rewrote (KIVO_TEST_UPDATE_GOLDEN): each test
// thread that rewrites one notes it here, and the runner's main thread takes
// the notes after the run to say what changed. The list is process-wide
// state, guarded by a lock, because the notes come from every test thread
// and outlive the tests that made them.

#include <string>
#include <vector>

namespace runner {

// Notes one rewritten file: a short line that names it and says from what
// to what it changed, without a line end.
void note_expectation_update(std::string line);

// Every line noted since the last call, in byte order, taken away.
std::vector<std::string> take_expectation_updates();

}  // namespace runner
