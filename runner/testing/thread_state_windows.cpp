/*
 * Stubs that let callers link on Windows: no state, no change.
 */
#include "runner/testing/thread_state.hpp"

namespace runner::test_support {

std::optional<SystemThreadState> system_thread_state() { return std::nullopt; }

void change_system_thread_state() {}

}  // namespace runner::test_support
