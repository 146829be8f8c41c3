/*
 * Carries out the subcommands that print, delete, write and copy an agent's saved context, one
 * file per agent id. Each handler settles its ids and paths first, then looks at or changes the
 * file, and returns at the first step that fails. Reading, clearing and forking ask
 * context_presence beforehand, so that an absent context gets its own answer, apart from a file
 * that cannot be examined. The handlers index call.args without checking its size and rely on the
 * argument count having been enforced before the call.
 */
#include "kivo/context_commands.hpp"

#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>

#include "kivo/agent_id.hpp"
#include "kivo/files.hpp"
#include "kivo/messages.hpp"
#include "kivo/paths.hpp"
#include "kivo/state.hpp"

namespace kivo {

namespace fs = std::filesystem;

// Only the file's bytes go to the output stream, with no heading or added newline, so the output
// can be captured as it is.
int psyche_download(const Call& call) {
    const auto target = context_target(call.context, call.args[0]);
    if (!target) {
        return fail(call.context, target.error());
    }
    const AgentId& id = target->id;
    const fs::path& path = target->path;
    const auto presence = context_presence(path);
    if (!presence) {
        return fail(call.context, presence.error());
    }
    if (*presence == Presence::absent) {
        return fail(call.context, "NO-CONTEXT:" + id.str() + " (no saved context for this agent)");
    }
    const auto bytes = runner::platform::read_file(path);
    if (!bytes) {
        return fail(call.context, "cannot read " + path_text(path));
    }
    call.context.out << *bytes;
    return exit_success;
}

// Clearing twice succeeds both times: an absent context is noted, not treated as a failure.
int clear_psyche(const Call& call) {
    const auto target = context_target(call.context, call.args[0]);
    if (!target) {
        return fail(call.context, target.error());
    }
    const AgentId& id = target->id;
    const fs::path& path = target->path;
    const auto presence = context_presence(path);
    if (!presence) {
        return fail(call.context, presence.error());
    }
    if (*presence == Presence::absent) {
        note(call.context, "Nothing to clear: '" + id.str() + "' has no saved context.");
        return exit_success;
    }
    std::error_code ec;
    // The error_code overload reports failure without throwing. A file that vanished since the
    // presence check is no error to it, so that case also ends as cleared. If the path is a
    // symbolic link, the link itself is removed and not what it points to.
    fs::remove(path, ec);
    if (ec) {
        return fail(call.context, "cannot remove " + path_text(path) + ": " + ec.message());
    }
    note(call.context, "Cleared the saved context of '" + id.str() + "'.");
    return exit_success;
}

int context_save(const Call& call) {
    const auto id = agent_id_argument(call.args[0]);
    if (!id) {
        return fail(call.context, id.error());
    }
    const std::string& summary = call.args[1];
    // Saving nothing would silently wipe a context.
    if (summary.empty()) {
        return fail(call.context, "the summary is empty; nothing was saved");
    }
    const auto state = state_dir(call.context);
    if (!state) {
        return fail(call.context, state.error());
    }
    const fs::path dir = tracked_dir(*state);
    std::error_code ec;
    // Directories that already exist are no error here, so the first save and later ones take the
    // same path.
    fs::create_directories(dir, ec);
    if (ec) {
        return fail(call.context, "cannot create " + path_text(dir) + ": " + ec.message());
    }
    // For the id "a" and the summary "done" the file holds "# Context of a", a blank line and
    // "done". A line feed is added only when the summary lacks one at its end.
    std::string text = "# Context of " + id->str() + "\n\n" + summary;
    if (!summary.ends_with('\n')) {
        text += '\n';
    }
    const fs::path path = context_path(*state, *id);
    // The new text takes the place of the old file as a whole; nothing of an earlier summary is
    // kept or merged.
    if (const auto saved = runner::platform::replace_file(path, text, written_file_mode); !saved) {
        return fail(call.context, "cannot replace " + path_text(path) + ": " + saved.error().message());
    }
    note(call.context, "Saved the context of '" + id->str() + "' to " + path_text(path) + ".");
    return exit_success;
}

// The checks run in a fixed order: source id, new id, state directory, source context, new
// context. When several things are wrong, only the first is reported, so two bad ids give
// INVALID_SRC alone. Forking an id onto itself needs no special case: both paths are the same, and
// it ends in EXISTS, or in NO_CONTEXT if nothing is saved.
int fork_agent(const Call& call) {
    const Context& context = call.context;
    const std::string& src_text = call.args[0];
    const std::string& new_text = call.args[1];
    // The tags before the ids are what scripts look for; the reason follows.
    const auto src = AgentId::from(src_text);
    if (!src) {
        return fail(context,
                    "INVALID_SRC:" + printable(src_text) + " (" + agent_id_problem(src_text).value_or("") + ")");
    }
    const auto new_id = AgentId::from(new_text);
    if (!new_id) {
        return fail(context,
                    "INVALID_NEW:" + printable(new_text) + " (" + agent_id_problem(new_text).value_or("") + ")");
    }
    const auto state = state_dir(context);
    if (!state) {
        return fail(context, state.error());
    }
    const fs::path src_path = context_path(*state, *src);
    const fs::path new_path = context_path(*state, *new_id);
    // Built once because two places report it: the presence check and the copy that finds the name
    // taken.
    const std::string exists = "EXISTS:" + new_id->str() + " (it already has a saved context; clear it first)";
    const auto src_presence = context_presence(src_path);
    if (!src_presence) {
        return fail(context, src_presence.error());
    }
    if (*src_presence == Presence::absent) {
        return fail(context, "NO_CONTEXT:" + src->str() + " (no saved context to fork from)");
    }
    const auto new_presence = context_presence(new_path);
    if (!new_presence) {
        return fail(context, new_presence.error());
    }
    if (*new_presence == Presence::present) {
        return fail(context, exists);
    }
    // The copy refuses an existing target too, which also covers one that
    // appeared since the check above, or a link that leads nowhere.
    if (const auto copied = copy_to_new_file(src_path, new_path); !copied) {
        // Comparing with std::errc matches by meaning, so a system-specific code that maps to
        // file_exists is recognised too.
        if (copied.error() == std::errc::file_exists) {
            return fail(context, exists);
        }
        return fail(context, "cannot copy " + path_text(src_path) + " to " + path_text(new_path) + ": " +
                                 copied.error().message());
    }
    note(context, "Forked '" + src->str() + "' into '" + new_id->str() + "'.");
    return exit_success;
}

}  // namespace kivo
