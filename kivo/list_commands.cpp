/*
 * Prints agent ids found as directory entries under the state directory. Both commands share one
 * path: find the state directory, collect ids from the subdirectory that a function pointer
 * selects, then print them. A failure in either of the first two steps ends in fail, before any
 * output.
 */
#include "kivo/list_commands.hpp"

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/messages.hpp"
#include "kivo/state.hpp"

namespace kivo {

namespace {

namespace fs = std::filesystem;

// An empty list is a success: the note takes the place of the output. Otherwise the ids go out in
// a single write.
int print_ids(const Context& context, const std::vector<std::string>& ids, std::string_view when_none) {
    if (ids.empty()) {
        note(context, std::string(when_none));
        return exit_success;
    }
    std::string text;
    for (const auto& id : ids) {
        text += id;
        text += '\n';
    }
    context.out << text;
    return exit_success;
}

// The ids in the directory that `dir_of` finds under the state directory.
int list_ids(const Context& context, fs::path (*dir_of)(const fs::path&), std::string_view suffix,
             std::string_view when_none) {
    const auto state = state_dir(context);
    if (!state) {
        return fail(context, state.error());
    }
    const auto ids = collect_ids(dir_of(*state), suffix);
    if (!ids) {
        return fail(context, ids.error());
    }
    return print_ids(context, *ids, when_none);
}

fs::path live_dir(const fs::path& state) { return state / "live"; }

}  // namespace

// Marker names are ids as they stand, so the suffix is empty.
int list_live(const Call& call) { return list_ids(call.context, live_dir, "", "No live agents."); }

int list_psyches(const Call& call) { return list_ids(call.context, tracked_dir, ".md", "No psyche agents."); }

}  // namespace kivo
