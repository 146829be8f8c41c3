#include "runner/core/failure_notes.hpp"

#include <utility>

namespace runner {

namespace {

// One per test thread, emptied at the start and the end of every test.
thread_local std::string notes;

}  // namespace

void add_failure_notes(std::string_view text) { notes += text; }

std::string take_failure_notes() { return std::exchange(notes, std::string()); }

}  // namespace runner
