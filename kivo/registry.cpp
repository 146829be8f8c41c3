#include "kivo/registry.hpp"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <vector>

namespace kivo {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The value of the digits at [pos, pos + count); the caller has checked that
// they are digits.
int digits_value(std::string_view text, std::size_t pos, std::size_t count) {
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

std::string plural(std::int64_t count, std::string_view unit) {
    std::string text = std::to_string(count) + ' ';
    text += unit;
    if (count != 1) {
        text += 's';
    }
    return text;
}

// A non-negative span of time in the largest unit that fits it at least once.
std::string span_text(std::chrono::seconds span) {
    if (span < 1min) {
        return "less than a minute";
    }
    if (span < 1h) {
        return plural(std::chrono::floor<std::chrono::minutes>(span).count(), "minute");
    }
    if (span < std::chrono::days(1)) {
        return plural(std::chrono::floor<std::chrono::hours>(span).count(), "hour");
    }
    return plural(std::chrono::floor<std::chrono::days>(span).count(), "day");
}

std::string scalar_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// `value` in the compact form dump() gives it, byte for byte. The parser takes
// documents of any depth, deeper than a walk that recursed once per level (as
// dump() does) could follow on the call stack, so the open arrays and objects
// are kept on a stack of their own; dump() sees only values without members.
std::string compact_text(const json& value) {
    struct Open {
        const json* container;
        json::const_iterator next;
    };
    std::string text;
    std::vector<Open> open;
    const auto start = [&](const json& item) {
        if (item.is_array() || item.is_object()) {
            text += item.is_array() ? '[' : '{';
            open.push_back({&item, item.cbegin()});
        } else {
            text += scalar_text(item);
        }
    };
    start(value);
    while (!open.empty()) {
        Open& top = open.back();
        const bool array = top.container->is_array();
        if (top.next == top.container->cend()) {
            text += array ? ']' : '}';
            open.pop_back();
            continue;
        }
        if (top.next != top.container->cbegin()) {
            text += ',';
        }
        if (!array) {
            text += scalar_text(json(top.next.key()));
            text += ':';
        }
        const json& item = *top.next;
        ++top.next;
        // May grow `open`, after which `top` is not to be used.
        start(item);
    }
    return text;
}

// A JSON value as it stands in the document, for error messages.
std::string shown(const json& value) { return printable(compact_text(value)); }

// Where the byte at `offset` is, counted as the parser counts in its messages:
// lines from 1, and columns as the bytes of the line up to and including it.
std::string position_of(std::string_view text, std::size_t offset) {
    const std::string_view before = text.substr(0, offset);
    const auto newlines = std::count(before.begin(), before.end(), '\n');
    const std::size_t last_newline = before.rfind('\n');
    const std::size_t column = last_newline == std::string_view::npos ? offset + 1 : offset - last_newline;
    return "line " + std::to_string(newlines + 1) + ", column " + std::to_string(column);
}

std::string entry_member(std::size_t index, std::string_view member) {
    std::string where = "\"ids\"[" + std::to_string(index) + "]";
    if (!member.empty()) {
        where += ".\"";
        where += member;
        where += '"';
    }
    return where;
}

}  // namespace

std::optional<std::chrono::sys_seconds> parse_utc_time(std::string_view text) {
    // '9' marks a digit; every other character must match itself.
    static constexpr std::string_view pattern = "9999-99-99T99:99:99Z";
    if (text.size() != pattern.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const bool ok = pattern[i] == '9' ? (text[i] >= '0' && text[i] <= '9') : text[i] == pattern[i];
        if (!ok) {
            return std::nullopt;
        }
    }
    const std::chrono::year_month_day date{std::chrono::year{digits_value(text, 0, 4)},
                                           std::chrono::month{static_cast<unsigned>(digits_value(text, 5, 2))},
                                           std::chrono::day{static_cast<unsigned>(digits_value(text, 8, 2))}};
    const int hour = digits_value(text, 11, 2);
    const int minute = digits_value(text, 14, 2);
    const int second = digits_value(text, 17, 2);
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    return std::chrono::sys_days{date} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
           std::chrono::seconds{second};
}

std::string describe_activity(std::chrono::sys_seconds last_active, std::chrono::sys_seconds now) {
    if (last_active <= now) {
        return "last active " + span_text(now - last_active) + " ago";
    }
    return "last active " + span_text(last_active - now) + " in the future";
}

runner::Expected<Registry, runner::Diagnostic> parse_registry(std::string_view text) {
    // The parser would skip a byte order mark; JSON text exchanged between
    // programs has none (RFC 8259), so one is an error like any stray byte.
    if (text.starts_with("\xef\xbb\xbf")) {
        return runner::unexpected(runner::Diagnostic{
            "not valid JSON: parse error at line 1, column 1: byte order mark before the JSON value"});
    }
    json document;
    try {
        // The whole range, not a C string: the text may hold NUL bytes.
        document = json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
        // A syntax error, or a number too large for a double (out_of_range).
        // The parser quotes the bytes where it stopped, which need not be text.
        return runner::unexpected(runner::Diagnostic{"not valid JSON: " + printable(e.what())});
    }
    // The parser takes a NUL byte outside a string for the end of the input.
    // One inside a string or before the value is complete has failed above,
    // so a NUL left here follows the value, with whatever comes after it.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        return runner::unexpected(runner::Diagnostic{"not valid JSON: parse error at " + position_of(text, nul) +
                                                     ": NUL byte after the JSON value; expected end of input"});
    }
    if (!document.is_object()) {
        return runner::unexpected(runner::Diagnostic{"the document is " + shown(document) + ", not a JSON object"});
    }

    const auto version = document.find("version");
    if (version == document.end()) {
        return runner::unexpected(runner::Diagnostic{"\"version\" is missing"});
    }
    // 2.0 is refused like any other non-integer: no registry writer emits it.
    // (An unsigned value converts to 2 only when it is 2.)
    if (!version->is_number_integer() || version->get<std::int64_t>() != 2) {
        return runner::unexpected(
            runner::Diagnostic{"\"version\" is " + shown(*version) + "; only version 2 is understood"});
    }

    if (const auto last_used = document.find("last_used");
        last_used != document.end() && !last_used->is_string() && !last_used->is_null()) {
        return runner::unexpected(runner::Diagnostic{"\"last_used\" is " + shown(*last_used) + ", not a string"});
    }

    const auto ids = document.find("ids");
    if (ids == document.end()) {
        return runner::unexpected(runner::Diagnostic{"\"ids\" is missing"});
    }
    if (!ids->is_array()) {
        return runner::unexpected(runner::Diagnostic{"\"ids\" is " + shown(*ids) + ", not an array"});
    }

    Registry registry;
    registry.agents.reserve(ids->size());
    std::unordered_set<std::string> seen;
    for (std::size_t index = 0; index < ids->size(); ++index) {
        const json& entry = (*ids)[index];
        if (!entry.is_object()) {
            return runner::unexpected(
                runner::Diagnostic{entry_member(index, "") + " is " + shown(entry) + ", not an object"});
        }
        const auto id_member = entry.find("id");
        if (id_member == entry.end() || !id_member->is_string()) {
            return runner::unexpected(runner::Diagnostic{entry_member(index, "id") + " is missing or not a string"});
        }
        const auto& id_text = id_member->get_ref<const std::string&>();
        auto id = AgentId::from(id_text);
        if (!id) {
            return runner::unexpected(
                runner::Diagnostic{entry_member(index, "id") + " \"" + printable(id_text) +
                                   "\" is not an agent id: " + agent_id_problem(id_text).value_or("")});
        }
        if (!seen.insert(id_text).second) {
            return runner::unexpected(
                runner::Diagnostic{entry_member(index, "id") + " \"" + id_text + "\" is listed twice"});
        }

        const auto time_member = entry.find("last_active");
        if (time_member == entry.end() || !time_member->is_string()) {
            return runner::unexpected(
                runner::Diagnostic{entry_member(index, "last_active") + " is missing or not a string"});
        }
        const auto& time_text = time_member->get_ref<const std::string&>();
        const auto last_active = parse_utc_time(time_text);
        if (!last_active) {
            return runner::unexpected(runner::Diagnostic{entry_member(index, "last_active") + " \"" +
                                                         printable(time_text) +
                                                         "\" is not a UTC time of the form YYYY-MM-DDTHH:MM:SSZ"});
        }
        registry.agents.push_back(AgentEntry{std::move(*id), *last_active});
    }
    return registry;
}

}  // namespace kivo
