#pragma once

// The kit's JSON: reading a tool's JSON answer value by value with the way to
// each value kept for messages, JSON text of a value bounded for notes, and
// the checks' text form of a value. Apart from kit.hpp, with a library of its
// own (runner_kit_json), so that only a suite that reads JSON depends on the
// JSON library.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "runner/base/expected.hpp"
#include "runner/check.hpp"

namespace runner::kit {

// An expected text in a comparison with a JSON value. Only a JSON string
// holding exactly that text is equal to it; null, numbers, booleans, arrays
// and objects never are.
struct Text {
    std::string_view text;
};

inline bool operator==(const nlohmann::json& value, Text expected) {
    return value.is_string() && value.get_ref<const std::string&>() == expected.text;
}

// A value of a JSON document with the way to it from the document's root:
// its path ("$.options[0].label") and, when a lookup on the way found
// nothing, which one ("$.options has no element 0"); the value is then null.
// It refers to the document, which must outlive it.
class JsonAt {
public:
    // The root of a document.
    JsonAt(const nlohmann::json& root)  // NOLINT: a document is its own root
        : root_(&root), value_(&root), path_("$") {}

    const nlohmann::json& value() const { return *value_; }
    const nlohmann::json& root() const { return *root_; }
    const std::string& path() const { return path_; }
    // Empty when every lookup found its value.
    const std::string& missing() const { return missing_; }

    bool is_array() const { return value_->is_array(); }
    bool is_string() const { return value_->is_string(); }
    std::size_t size() const { return value_->size(); }

    friend bool operator==(const JsonAt& at, Text expected) { return at.value() == expected; }

private:
    friend JsonAt member(const JsonAt& at, std::string_view name);
    friend JsonAt element(const JsonAt& at, std::size_t index);
    JsonAt(const JsonAt& from, const nlohmann::json& value, std::string path, std::string missing)
        : root_(from.root_), value_(&value), path_(std::move(path)), missing_(std::move(missing)) {}

    const nlohmann::json* root_;
    const nlohmann::json* value_;
    std::string path_;
    std::string missing_;
};

// Exactly one JSON value with nothing after it: a NUL byte or a byte-order
// mark, which the reader would take for the end of the input or skip, is an
// error like any other. The error is the reader's message.
Expected<nlohmann::json, Diagnostic> parse_json(std::string_view text);

// Member lookup never fails: null for a missing member or a non-object.
JsonAt member(const JsonAt& at, std::string_view name);
// The same for an element of an array.
JsonAt element(const JsonAt& at, std::size_t index);
// The text of a JSON string, nullopt for any other value.
std::optional<std::string> string_of(const JsonAt& at);

// `text` as a JSON string, quoted and escaped, each ill-formed UTF-8
// sequence replaced by U+FFFD.
std::string json_string(std::string_view text);

// `value` as JSON text, indented by two spaces a level when `indented`; a
// text longer than `limit` bytes is cut there, at a character, and ends in
// " ...". A value nested as deep as the parser allows is written without
// recursion, and the writing stops once the text is past `limit`.
std::string json_text(const nlohmann::json& value, bool indented, std::size_t limit);

}  // namespace runner::kit

template <>
struct runner::Debug<runner::kit::Text> {
    static std::string format(runner::kit::Text value) { return debug_quoted(value.text); }
};

// Null, Bool(true), Number(2), String("auto"), Array [..], Object {"k": ..},
// for a value nested as deep as the parser allows.
template <>
struct runner::Debug<nlohmann::json> {
    static std::string format(const nlohmann::json& root);
};

template <>
struct runner::Debug<runner::kit::JsonAt> {
    static std::string format(const runner::kit::JsonAt& at) { return Debug<nlohmann::json>::format(at.value()); }
};
