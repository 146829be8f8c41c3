#pragma once

// The state directory and the files the subcommands keep in it (the layout is
// described in live.hpp). Every error is the message that `fail` shows.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/agent_id.hpp"
#include "kivo/context.hpp"
#include "runner/base/expected.hpp"

namespace kivo {

// $ZEB_HOME, or $HOME/.zeb when ZEB_HOME is unset or empty; on Windows, with
// HOME unset or empty as well, .zeb in USERPROFILE.
runner::Expected<std::filesystem::path, std::string> state_dir(const Context& context);

// The agent id given on the command line as `text`.
runner::Expected<AgentId, std::string> agent_id_argument(std::string_view text);

std::filesystem::path tracked_dir(const std::filesystem::path& state_dir);

// Where the saved context of `id` is kept.
std::filesystem::path context_path(const std::filesystem::path& state_dir, const AgentId& id);

// An agent and the file of its saved context.
struct ContextTarget {
    AgentId id;
    std::filesystem::path path;
};

// The agent named by `text` and its context file; the id is checked before
// the state directory is looked for.
runner::Expected<ContextTarget, std::string> context_target(const Context& context, std::string_view text);

enum class Presence { absent, present };

// Whether a saved context is at `path`. Anything else there (a directory, an
// unreadable parent) is an error.
runner::Expected<Presence, std::string> context_presence(const std::filesystem::path& path);

// The ids named by the regular files in `dir` whose names end in `suffix`,
// sorted. A missing directory holds none, and files whose names are no agent
// id are not agents' files and are passed over.
runner::Expected<std::vector<std::string>, std::string> collect_ids(const std::filesystem::path& dir,
                                                                    std::string_view suffix);

}  // namespace kivo
