/*
 * Turns the optional `--resolve` argument and the registry file into one JSON answer on the
 * context's output. With an id, the answer is that id or an error text; without one, its `kind`
 * follows from the number of agents: starters for none, the agent itself for one, a list with the
 * latest first for more. Unusable arguments and an unreadable or malformed registry end in
 * `usage_error` or `fail` instead, before anything is emitted.
 */
#include "kivo/pick_spec.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "kivo/agent_id.hpp"
#include "kivo/messages.hpp"
#include "kivo/paths.hpp"
#include "kivo/registry.hpp"
#include "kivo/usage.hpp"
#include "runner/base/expected.hpp"
#include "runner/platform/file.hpp"

namespace kivo {

namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

struct Starter {
    std::string_view label;
    std::string_view description;
};

// Offered when the project has no agent yet.
constexpr std::array<Starter, 3> starters{{
    {"repo-bug-handler", "Triage and fix bugs reported against this repository"},
    {"code-reviewer", "Review pending changes before they land"},
    {"docs-keeper", "Keep the documentation in step with the code"},
}};

// Insertion-ordered objects keep `kind` first in the output. An indent of -1 gives compact text
// and line breaks inside strings are escaped, so the answer stays on one line; the `replace`
// handler substitutes invalid UTF-8, for which `dump` would otherwise throw.
void emit(const Context& context, const ordered_json& answer) {
    std::string line = answer.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    line += '\n';
    context.out << line;
}

// The project's registry; an empty one when the file does not exist.
runner::Expected<Registry, std::string> load_registry(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    // A missing file can set `ec` as well, so this test comes before the one on `ec`; the other
    // way round, a new project would get an error instead of an empty registry.
    if (status.type() == fs::file_type::not_found) {
        return Registry{};
    }
    if (ec) {
        return runner::unexpected("cannot read the agent registry " + path_text(path) + ": " + ec.message());
    }
    // A directory, for example, has a status without an error and is refused here, before any
    // read.
    if (status.type() != fs::file_type::regular) {
        return runner::unexpected("cannot read the agent registry " + path_text(path) + ": not a regular file");
    }
    const auto text = runner::platform::read_file(path);
    if (!text) {
        return runner::unexpected("cannot read the agent registry " + path_text(path));
    }
    auto parsed = parse_registry(*text);
    if (!parsed) {
        return runner::unexpected("malformed agent registry " + path_text(path) + ": " + parsed.error().message);
    }
    return std::move(parsed).value();
}

}  // namespace

int pick_spec(const Call& call) {
    const Context& context = call.context;
    std::optional<std::string_view> resolve;
    if (!call.args.empty()) {
        // `--resolve` without an id is refused here too, as size 1 is not 2, and is itself the
        // argument named in the message.
        if (call.args.size() != 2 || call.args[0] != "--resolve") {
            return usage_error(call, "unexpected argument '" + printable(call.args[0]) + "'");
        }
        resolve = call.args[1];
    }
    // An id that is no agent id is an answer, not a failure: the caller asked
    // and is told why not. It is refused before the registry is even read.
    if (resolve) {
        if (const auto problem = agent_id_problem(*resolve)) {
            emit(context, {{"kind", "resolve"},
                           {"error", "invalid agent id: '" + printable(*resolve) + "' (" + *problem + ")"}});
            return exit_success;
        }
    }

    const fs::path path = context.working_dir / ".claude" / "LIVE_AGENT_IDS.json";
    auto registry = load_registry(path);
    if (!registry) {
        return fail(context, registry.error());
    }
    auto& agents = registry->agents;

    if (resolve) {
        const bool known = std::any_of(agents.begin(), agents.end(),
                                       [&](const AgentEntry& agent) { return agent.id.str() == *resolve; });
        if (known) {
            emit(context, {{"kind", "resolve"}, {"id", std::string(*resolve)}});
        } else {
            emit(context, {{"kind", "resolve"},
                           {"error", "unknown agent id: '" + std::string(*resolve) + "' is not in " +
                                         printable(generic_path_text(path))}});
        }
        return exit_success;
    }

    // Reached both for a missing file and for a registry whose `ids` is empty.
    if (agents.empty()) {
        ordered_json options = ordered_json::array();
        for (const auto& starter : starters) {
            options.push_back(
                {{"label", std::string(starter.label)}, {"description", std::string(starter.description)}});
        }
        emit(context, {{"kind", "prompt-new"}, {"options", std::move(options)}});
        return exit_success;
    }

    // Read once, so that the ages in one answer share the same instant; whole seconds are what
    // `describe_activity` takes.
    const auto now = std::chrono::floor<std::chrono::seconds>(context.now());
    if (agents.size() == 1) {
        emit(context, {{"kind", "auto"},
                       {"id", agents.front().id.str()},
                       {"description", describe_activity(agents.front().last_active, now)}});
        return exit_success;
    }
    // Agents active at the same second keep their registry order.
    std::stable_sort(agents.begin(), agents.end(),
                     [](const AgentEntry& a, const AgentEntry& b) { return a.last_active > b.last_active; });
    // Times of May 5, May 10 and May 9 now stand as May 10, May 9, May 5.
    ordered_json options = ordered_json::array();
    for (const auto& agent : agents) {
        options.push_back({{"label", agent.id.str()}, {"description", describe_activity(agent.last_active, now)}});
    }
    emit(context, {{"kind", "pick"}, {"options", std::move(options)}});
    return exit_success;
}

}  // namespace kivo
