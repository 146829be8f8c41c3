#pragma once

// The stop switch's wake-ups on POSIX, for the platform layer's POSIX
// sources: descriptors that a run polls beside its pipes and its child.

#include "runner/platform/pipe.hpp"
#include "runner/platform/run_stop.hpp"

namespace runner::platform {

struct RunStop::Wakes {
    WakeFd requested;  // readable once requested
    WakeFd hurried;    // readable once hurried
};

}  // namespace runner::platform
