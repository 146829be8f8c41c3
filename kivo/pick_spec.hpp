#pragma once

// `kivo live pick-spec [--resolve <ID>]`, the picker: proposes an agent to
// work with from the project's agent registry, or says whether one id is in
// it, as one JSON object on a line of its own.

#include "kivo/command.hpp"

namespace kivo {

int pick_spec(const Call& call);

}  // namespace kivo
