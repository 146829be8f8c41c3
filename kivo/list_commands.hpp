#pragma once

// `kivo live list` and `kivo live list-psyches`: the ids of the live agents
// and of the agents with a saved context, one a line on standard output.

#include "kivo/command.hpp"

namespace kivo {

int list_live(const Call& call);
int list_psyches(const Call& call);

}  // namespace kivo
