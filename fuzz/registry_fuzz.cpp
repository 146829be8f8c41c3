// The stand-in's agent-registry parser. Input: a registry document.
//
// Invariants: parsing ends in a registry or an error, whatever the nesting
// depth; an error message is one line of printable ASCII (the tool prints it
// on a terminal); every agent of an accepted registry has a valid id, listed
// once, whose context file stays inside the tracked directory under
// ZEB_HOME; and an accepted registry is accepted again when re-serialised.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz/fuzz_input.hpp"
#include "kivo/agent_id.hpp"
#include "kivo/registry.hpp"

namespace {

namespace fs = std::filesystem;

using fuzz::printable_ascii;

// The path the tool builds for an agent's saved context, and where it must
// stay.
const fs::path zeb_home = "/home/user/.zeb";
const fs::path tracked = zeb_home / "psyches" / "tracked";

void check_path(const std::string& id) {
    const fs::path context = (tracked / (id + ".md")).lexically_normal();
    fuzz::require(context.parent_path() == tracked, "an accepted id leaves the tracked directory", context.native(),
                  tracked.native());
    fuzz::require(context.filename() == id + ".md", "an accepted id is not one file name", context.native());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const auto parsed = kivo::parse_registry(text);
    if (!parsed) {
        const std::string& message = parsed.error().message;
        fuzz::require(!message.empty() && printable_ascii(message),
                      "an error message is not one line of printable ASCII", message);
        return 0;
    }
    const kivo::Registry& registry = *parsed;
    std::set<std::string> seen;
    std::string again = R"({"version":2,"ids":[)";
    for (const kivo::AgentEntry& agent : registry.agents) {
        const std::string& id = agent.id.str();
        fuzz::require(!kivo::agent_id_problem(id), "an accepted id is refused by the id check", id);
        fuzz::require(seen.insert(id).second, "an agent listed twice was accepted", id);
        check_path(id);
        if (seen.size() > 1) again += ',';
        again += R"({"id":")" + id + R"(","last_active":"1970-01-01T00:00:00Z"})";
    }
    again += "]}";
    fuzz::require(kivo::parse_registry(again).has_value(), "an accepted registry's agents are refused written plainly",
                  again);
    return 0;
}
