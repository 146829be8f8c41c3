/*
 * Turns the environment and a command-line id into the path of an agent's saved context, and looks
 * at what is on disk there. context_target checks the id, then resolves the state directory and
 * joins the two; finding the directory reads only the environment and creates nothing. Filesystem
 * queries take an error_code, so their failures come back as messages in the Expected.
 */
#include "kivo/state.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "kivo/paths.hpp"
#include "kivo/system.hpp"

namespace kivo {

namespace fs = std::filesystem;

runner::Expected<fs::path, std::string> state_dir(const Context& context) {
    // An empty variable counts as unset: an empty ZEB_HOME with HOME=/home/u gives /home/u/.zeb.
    // ZEB_HOME itself is used as it stands, with no .zeb added.
    if (auto zeb_home = context.env("ZEB_HOME"); zeb_home && !zeb_home->empty()) {
        return path_from_utf8(*zeb_home);
    }
    for (const std::string_view name : home_variables()) {
        if (auto home = context.env(name); home && !home->empty()) {
            return path_from_utf8(*home) / ".zeb";
        }
    }
    return runner::unexpected("cannot find the state directory: " + std::string(state_dir_variables_hint()));
}

runner::Expected<AgentId, std::string> agent_id_argument(std::string_view text) {
    if (auto id = AgentId::from(text)) {
        return std::move(*id);
    }
    return runner::unexpected("invalid agent id '" + printable(text) + "': " + agent_id_problem(text).value_or(""));
}

fs::path tracked_dir(const fs::path& state_dir) { return state_dir / "psyches" / "tracked"; }

fs::path context_path(const fs::path& state_dir, const AgentId& id) {
    return tracked_dir(state_dir) / (id.str() + ".md");
}

runner::Expected<ContextTarget, std::string> context_target(const Context& context, std::string_view text) {
    auto id = agent_id_argument(text);
    if (!id) {
        return runner::unexpected(std::move(id).error());
    }
    const auto dir = state_dir(context);
    if (!dir) {
        return runner::unexpected(dir.error());
    }
    // Built before the id is moved into the result, since it still reads the id.
    fs::path path = context_path(*dir, *id);
    return ContextTarget{std::move(*id), std::move(path)};
}

runner::Expected<Presence, std::string> context_presence(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    // not_found also covers a parent that is not a directory.
    if (status.type() == fs::file_type::not_found) {
        return Presence::absent;
    }
    // ec may be set for a missing file as well, so this test has to follow the not_found one;
    // otherwise an absent context would be reported as an error.
    if (ec) {
        return runner::unexpected("cannot look at " + path_text(path) + ": " + ec.message());
    }
    if (status.type() != fs::file_type::regular) {
        return runner::unexpected(path_text(path) + " is not a regular file");
    }
    return Presence::present;
}

runner::Expected<std::vector<std::string>, std::string> collect_ids(const fs::path& dir, std::string_view suffix) {
    std::vector<std::string> ids;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // Kept apart from ec, so that an entry whose type cannot be read is skipped without ending
        // the scan.
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) {
            continue;
        }
        std::string name = path_text(it->path().filename());
        if (!name.ends_with(suffix)) {
            continue;
        }
        // The suffix is known to be there, so the subtraction cannot wrap: "a7.md" less ".md"
        // keeps 5 - 3 = 2 characters, "a7".
        name.resize(name.size() - suffix.size());
        if (!agent_id_problem(name)) {
            ids.push_back(std::move(name));
        }
    }
    // Any failure but a missing directory drops the ids gathered so far, so a caller never takes a
    // partial list for a full one.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return runner::unexpected("cannot read " + path_text(dir) + ": " + ec.message());
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace kivo
