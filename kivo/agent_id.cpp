/*
 * Decides whether text may serve as an agent id, and renders arbitrary bytes as printable ASCII
 * for messages. AgentId::from accepts exactly the text to which agent_id_problem has no objection.
 * That check in turn passes the first character it refuses through printable, so its reason stays
 * printable ASCII.
 */
#include "kivo/agent_id.hpp"

#include <array>

namespace kivo {

namespace {

// Spelled out rather than through <cctype>, whose answers depend on the locale.
bool is_id_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

}  // namespace

std::optional<std::string> agent_id_problem(std::string_view text) {
    if (text.empty()) {
        return "an agent id cannot be empty";
    }
    if (text.size() > max_agent_id_length) {
        return "an agent id has at most " + std::to_string(max_agent_id_length) + " characters, this one has " +
               std::to_string(text.size());
    }
    for (const char c : text) {
        if (!is_id_char(c)) {
            return "an agent id holds only A-Z a-z 0-9 '.' '_' '-', not '" + printable(std::string_view(&c, 1)) + "'";
        }
    }
    // Both names consist of allowed characters and so get through the loop above; "..." passes
    // here too and is an id.
    if (text == "." || text == "..") {
        return "'.' and '..' name directories, not agents";
    }
    return std::nullopt;
}

std::string printable(std::string_view text) {
    static constexpr std::array<char, 16> hex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                 '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, 0xc3 would be negative and its shifted value no index into hex; as
        // unsigned it gives hex[12] and hex[3], so \xc3.
        const auto byte = static_cast<unsigned char>(c);
        // Doubling keeps a typed backslash followed by x09 distinct from an escaped tab.
        if (c == '\\') {
            shown += "\\\\";
        } else if (byte >= 0x20 && byte < 0x7f) {
            shown += c;
        } else {
            shown += "\\x";
            shown += hex[byte >> 4];
            shown += hex[byte & 0xf];
        }
    }
    return shown;
}

std::optional<AgentId> AgentId::from(std::string_view text) {
    if (agent_id_problem(text)) {
        return std::nullopt;
    }
    return AgentId(text);
}

}  // namespace kivo
