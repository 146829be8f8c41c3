#pragma once

// The command line of the stand-in `kivo` and its `live` subcommands.
//
// State lives under the state directory: $ZEB_HOME, or $HOME/.zeb when
// ZEB_HOME is unset or empty (on Windows, with HOME unset or empty too,
// .zeb in USERPROFILE).
//   psyches/tracked/<id>.md  an agent's saved context (markdown)
//   live/<id>                marker of a live agent. The stand-in runs no
//                            agents itself: whatever starts an agent creates
//                            the marker and removes it when the agent stops,
//                            and `list` reports the markers present.
// `pick-spec` reads the project's agent registry, `.claude/LIVE_AGENT_IDS.json`
// under the working directory (see registry.hpp), and answers with one JSON
// object on a line of its own.
//
// Exit status: 0 success, 1 failure (message on standard error), 2 usage error.
// Data goes to standard output; notes and errors go to standard error, each
// written in one piece.

#include <span>
#include <string>

#include "kivo/context.hpp"

namespace kivo {

// Runs `kivo` with `args` (the command line without the program name) and
// returns the exit status.
int run(std::span<const std::string> args, const Context& context);

}  // namespace kivo
