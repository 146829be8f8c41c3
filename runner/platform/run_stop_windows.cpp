// The stop switch of run_to_completion and the registry of the children
// started under it, on Windows: the wake-ups are manual-reset events, which
// a run waits for beside its pipes and its child.

#include <windows.h>

#include <memory>
#include <new>
#include <utility>

#include "runner/platform/run_stop_windows.hpp"

namespace runner::platform {

namespace {

// Unsignalled, not inheritable; empty when it cannot be made: a run then
// sees only what was asked before it started.
UniqueHandle manual_reset_event() { return UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

}  // namespace

RunStop::RunStop() noexcept {
    try {
        wakes_ = std::make_unique<Wakes>(Wakes{manual_reset_event(), manual_reset_event()});
    } catch (const std::bad_alloc&) {
    }
}

RunStop::~RunStop() = default;

void RunStop::set(const Wakes& wakes, bool hurried) noexcept {
    const UniqueHandle& event = hurried ? wakes.hurried : wakes.requested;
    if (event) {
        ::SetEvent(event.get());
    }
}

// A request already terminates every run's job at once: each run waits for
// the request's event and ends its job itself, which also reaches what the
// child started (a process id alone would not).
void RunStop::kill_children_at_once() const noexcept {}

}  // namespace runner::platform
