#pragma once

// Agent ids name files under the state directory, so every id that reaches a
// path has been checked here first: AgentId can only be made from text that
// passed the check.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

inline constexpr std::size_t max_agent_id_length = 64;

// Why `text` is not an agent id, or nullopt when it is one. An id is 1 to 64
// characters from A-Z a-z 0-9 '.' '_' '-' and is neither "." nor "..": with
// no '/' and no way to climb, it always names an entry of its own directory.
std::optional<std::string> agent_id_problem(std::string_view text);

// `text` as it can be shown in a message or a JSON string: printable ASCII
// stays, a backslash is doubled and every other byte becomes \xNN. Refused
// ids come from the user and may hold control bytes or invalid UTF-8.
std::string printable(std::string_view text);

class AgentId {
public:
    // The id, or nullopt when agent_id_problem(text) has an objection.
    static std::optional<AgentId> from(std::string_view text);

    const std::string& str() const noexcept { return text_; }

    friend bool operator==(const AgentId&, const AgentId&) = default;

private:
    explicit AgentId(std::string_view text) : text_(text) {}

    std::string text_;
};

}  // namespace kivo
