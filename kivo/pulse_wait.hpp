#pragma once

// `kivo live pulse-wait <SECONDS>`: waits one pulse period, which is at least
// min_pulse_period long.

#include <chrono>

#include "kivo/command.hpp"

namespace kivo {

// Periods below this are refused by `pulse-wait`.
inline constexpr std::chrono::seconds min_pulse_period{60};

int pulse_wait(const Call& call);

}  // namespace kivo
