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

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace kivo {

inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;

// Periods below this are refused by `pulse-wait`.
inline constexpr std::chrono::seconds min_pulse_period{60};

// Everything a command reads from or does to the world outside its arguments,
// so that tests can supply their own.
struct Context {
    std::ostream& out;
    std::ostream& err;
    // The value of an environment variable, nullopt when it is unset.
    std::function<std::optional<std::string>(std::string_view name)> env;
    // The directory that holds the project's `.claude`; empty for the
    // process's working directory.
    std::filesystem::path working_dir;
    // The current time; read once per command that needs it.
    std::function<std::chrono::system_clock::time_point()> now;
    // Blocks the calling thread for the given time.
    std::function<void(std::chrono::seconds)> sleep;
};

// Runs `kivo` with `args` (the command line without the program name) and
// returns the exit status.
int run(std::span<const std::string> args, const Context& context);

}  // namespace kivo
