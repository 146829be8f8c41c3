#include "runner/kit_json.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "runner/kit.hpp"

namespace runner::kit {

namespace {

using nlohmann::json;

const json null_value;

// "null", "a string", ... for where a lookup found the wrong kind of value.
std::string_view kind_of(const json& value) {
    using Type = json::value_t;
    switch (value.type()) {
        case Type::null: return "null";
        case Type::boolean: return "a boolean";
        case Type::number_integer:
        case Type::number_unsigned:
        case Type::number_float: return "a number";
        case Type::string: return "a string";
        case Type::array: return "an array";
        case Type::object: return "an object";
        case Type::binary:
        case Type::discarded: break;
    }
    return "not a JSON value";
}

// ".name" for a name that reads as one word, else ["name"] with the name as
// a JSON string.
std::string member_path(std::string_view name) {
    const auto word_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    };
    if (!name.empty() && std::all_of(name.begin(), name.end(), word_char)) {
        return "." + std::string(name);
    }
    return "[" + json_string(name) + "]";
}

// How a walk writes a value: JSON text, or the checks' form.
struct ValueForm {
    // Writes a value that is neither an array nor an object.
    void (*scalar)(std::string& out, const json& value);
    // Writes a member's name, before key_separator.
    void (*key)(std::string& out, const std::string& name);
    std::string_view open_array;
    std::string_view open_object;
    std::string_view empty_array;
    std::string_view empty_object;
    std::string_view separator;
    std::string_view key_separator;
    // Each member, and the end of a non-empty array or object, on a line of
    // its own, indented by two spaces a level.
    bool indented;
};

void scalar_as_json(std::string& out, const json& value) {
    out += value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void key_as_json(std::string& out, const std::string& name) { out += json_string(name); }

void scalar_for_checks(std::string& out, const json& value) {
    using Type = json::value_t;
    switch (value.type()) {
        case Type::null: out += "Null"; return;
        case Type::boolean: out += value.get<bool>() ? "Bool(true)" : "Bool(false)"; return;
        case Type::number_integer:
        case Type::number_unsigned:
        case Type::number_float: out += "Number(" + value.dump() + ")"; return;
        case Type::string: out += "String(" + debug_quoted(value.get_ref<const std::string&>()) + ")"; return;
        case Type::array:
        case Type::object:
        case Type::binary:
        case Type::discarded: out += value.dump(); return;
    }
}

void key_for_checks(std::string& out, const std::string& name) { out += debug_quoted(name); }

// An array or object of the walk below, and its next member.
struct Open {
    const json* container;
    json::const_iterator next;
};

// Writes `root` to `out` in `form`, until the text is longer than `limit`.
// The walk keeps its open arrays and objects on a stack of its own: a value
// a tool nests as deep as the parser allows must not overflow the thread's.
void write_value(std::string& out, const json& root, const ValueForm& form, std::size_t limit) {
    std::vector<Open> open;
    const auto new_line = [&] {
        if (form.indented) {
            out += '\n';
            out.append(2 * open.size(), ' ');
        }
    };
    const auto write_or_open = [&](const json& item) {
        if (!item.is_structured()) {
            form.scalar(out, item);
        } else if (item.empty()) {
            out += item.is_array() ? form.empty_array : form.empty_object;
        } else {
            out += item.is_array() ? form.open_array : form.open_object;
            open.push_back({&item, item.cbegin()});
        }
    };
    write_or_open(root);
    while (!open.empty() && out.size() <= limit) {
        Open& innermost = open.back();
        const json& container = *innermost.container;
        if (innermost.next == container.cend()) {
            const char close = container.is_array() ? ']' : '}';
            open.pop_back();
            new_line();
            out += close;
            continue;
        }
        if (innermost.next != container.cbegin()) {
            out += form.separator;
        }
        const auto item = innermost.next++;
        new_line();
        if (container.is_object()) {
            form.key(out, item.key());
            out += form.key_separator;
        }
        write_or_open(item.value());
    }
}

}  // namespace

Expected<json, Diagnostic> parse_json(std::string_view text) {
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        return unexpected(Diagnostic{std::string("NUL byte at offset " + std::to_string(nul) + " is not JSON")});
    }
    if (text.starts_with("\xEF\xBB\xBF")) {
        return unexpected(Diagnostic{std::string("byte-order mark before the JSON value is not JSON")});
    }
    try {
        return json::parse(text);
    } catch (const json::exception& error) {
        return unexpected(Diagnostic{std::string(error.what())});
    }
}

JsonAt member(const JsonAt& at, std::string_view name) {
    std::string path = at.path() + member_path(name);
    if (!at.missing().empty()) {
        return JsonAt(at, null_value, std::move(path), at.missing());
    }
    if (!at.value().is_object()) {
        return JsonAt(at, null_value, std::move(path),
                      at.path() + " is " + std::string(kind_of(at.value())) + ", not an object");
    }
    const auto found = at.value().find(name);
    if (found == at.value().end()) {
        return JsonAt(at, null_value, std::move(path), at.path() + " has no member " + json_string(name));
    }
    return JsonAt(at, *found, std::move(path), std::string());
}

JsonAt element(const JsonAt& at, std::size_t index) {
    std::string path = at.path() + "[" + std::to_string(index) + "]";
    if (!at.missing().empty()) {
        return JsonAt(at, null_value, std::move(path), at.missing());
    }
    if (!at.value().is_array()) {
        return JsonAt(at, null_value, std::move(path),
                      at.path() + " is " + std::string(kind_of(at.value())) + ", not an array");
    }
    if (index >= at.value().size()) {
        return JsonAt(
            at, null_value, std::move(path),
            at.path() + " has " + std::to_string(at.value().size()) + " elements, none at " + std::to_string(index));
    }
    return JsonAt(at, at.value()[index], std::move(path), std::string());
}

std::optional<std::string> string_of(const JsonAt& at) {
    if (!at.is_string()) {
        return std::nullopt;
    }
    return at.value().get<std::string>();
}

std::string json_string(std::string_view text) {
    return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string json_text(const json& value, bool indented, std::size_t limit) {
    const ValueForm form{scalar_as_json, key_as_json, "[", "{", "[]", "{}", ",", indented ? ": " : ":", indented};
    std::string out;
    write_value(out, value, form, limit);
    if (out.size() > limit) {
        out.resize(utf8_cut(out, limit).size());
        out += " ...";
    }
    return out;
}

}  // namespace runner::kit

std::string runner::Debug<nlohmann::json>::format(const nlohmann::json& root) {
    const kit::ValueForm form{
        kit::scalar_for_checks, kit::key_for_checks, "Array [", "Object {", "Array []", "Object {}", ", ", ": ", false};
    std::string out;
    kit::write_value(out, root, form, std::numeric_limits<std::size_t>::max());
    return out;
}
