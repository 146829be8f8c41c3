#pragma once

// The stop switch's wake-ups on Windows, for the platform layer's Windows
// sources: manual-reset events that a run waits for beside its pipes and its
// child.

#include "runner/platform/run_stop.hpp"
#include "runner/platform/unique_handle.hpp"

namespace runner::platform {

struct RunStop::Wakes {
    UniqueHandle requested;  // signalled once requested
    UniqueHandle hurried;    // signalled once hurried
};

}  // namespace runner::platform
