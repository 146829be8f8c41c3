#pragma once

// The agent registry `.claude/LIVE_AGENT_IDS.json` of a project (version 2)
// and the activity times it records.
//
// Format: {"version":2,"ids":[{"id":"<id>","last_active":"<time>"},...],
// "last_used":"<id>"}, times as "%Y-%m-%dT%H:%M:%SZ" in UTC. Members this
// reader does not know are ignored, so a newer writer can add some.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/agent_id.hpp"
#include "runner/base/diagnostic.hpp"
#include "runner/base/expected.hpp"

namespace kivo {

// A time of exactly the form "YYYY-MM-DDTHH:MM:SSZ" (UTC, no fraction, no
// offset), or nullopt when the text is anything else or names no real date
// and time (2026-02-30, 24:00:00, a leap second).
std::optional<std::chrono::sys_seconds> parse_utc_time(std::string_view text);

// How long ago `last_active` was, as the picker shows it: "last active 3 hours
// ago", "last active 1 day ago", "last active less than a minute ago". Units
// are whole minutes, hours or days, rounded down. A time after `now` (a
// registry written on a machine whose clock runs ahead) is said as such:
// "last active 2 hours in the future".
std::string describe_activity(std::chrono::sys_seconds last_active, std::chrono::sys_seconds now);

struct AgentEntry {
    AgentId id;
    std::chrono::sys_seconds last_active;
};

struct Registry {
    // In the registry's own order, which need not be by activity.
    std::vector<AgentEntry> agents;
};

// Reads a registry document. Anything but a well-formed version 2 registry is
// an error: bad JSON (a byte order mark before the value or any byte but
// whitespace after it included), another version, a member of the wrong type,
// an id that is not an agent id, an agent listed twice, a time that does not
// parse. Values nested to any depth are reported without exhausting the stack.
// The diagnostic says what is wrong and where, e.g. "\"ids\"[1].\"last_active\" is ...".
runner::Expected<Registry, runner::Diagnostic> parse_registry(std::string_view text);

}  // namespace kivo
