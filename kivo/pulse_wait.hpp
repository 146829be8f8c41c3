#pragma once

// `kivo live pulse-wait <SECONDS>`: waits one pulse period, which is at least
// min_pulse_period long.

#include "kivo/command.hpp"

namespace kivo {

int pulse_wait(const Call& call);

}  // namespace kivo
