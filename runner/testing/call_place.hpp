#pragma once

// Where a failure report places a check's call, which depends on the
// compiler (runner/base/source_location.hpp): g++ gives the call's opening
// parenthesis, clang the start of the whole call expression. The project's
// tests find a call's parenthesis in the source, and its expected reports
// hold the places g++ gives; these helpers turn either into the place the
// compiler of the running test's build gives.

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace runner::test_support {

// A place in a source file; line and column count from 1.
struct SourcePlace {
    std::size_t line = 0;
    std::size_t column = 0;
};

// Whether this build's compiler places a call at the start of its
// expression (clang) instead of at its opening parenthesis (g++).
#if defined(__clang__)
inline constexpr bool calls_placed_at_expression_start = true;
#else
inline constexpr bool calls_placed_at_expression_start = false;
#endif

namespace detail {

// `lines` as one text, each line followed by a line feed, with the offset
// at which each line starts.
struct FlatSource {
    explicit FlatSource(const std::vector<std::string>& lines) {
        for (const std::string& line : lines) {
            starts.push_back(text.size());
            text += line;
            text += '\n';
        }
    }
    std::size_t offset(SourcePlace place) const { return starts.at(place.line - 1) + place.column - 1; }
    SourcePlace place(std::size_t offset) const {
        std::size_t line = starts.size();
        while (starts[line - 1] > offset) --line;
        return {line, offset - starts[line - 1] + 1};
    }

    std::string text;
    std::vector<std::size_t> starts;
};

inline bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The start of the name, qualified or not, that ends at `end` (`end` itself
// when none does).
inline std::size_t name_start(const std::string& text, std::size_t end) {
    std::size_t at = end;
    while (at > 0) {
        if (is_name_char(text[at - 1])) {
            --at;
        } else if (at >= 2 && text[at - 1] == ':' && text[at - 2] == ':') {
            at -= 2;
        } else {
            break;
        }
    }
    return at;
}

inline std::size_t skip_space_back(const std::string& text, std::size_t end) {
    while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1])) != 0) --end;
    return end;
}

// The opening bracket that matches the closing one at `close`, skipping
// brackets in string and character literals (not in raw strings); npos
// when there is none.
inline std::size_t matching_open(const std::string& text, std::size_t close) {
    int depth = 0;
    for (std::size_t at = close + 1; at-- > 0;) {
        const char c = text[at];
        if (c == '"' || c == '\'') {
            // Back to the literal's opening quote, one not escaped.
            std::size_t open = at;
            while (open-- > 0) {
                if (text[open] != c) continue;
                std::size_t backslashes = 0;
                while (open >= backslashes + 1 && text[open - backslashes - 1] == '\\') ++backslashes;
                if (backslashes % 2 == 0) break;
            }
            if (open == std::string::npos) return std::string::npos;
            at = open;
        } else if (c == ')' || c == ']' || c == '}') {
            ++depth;
        } else if (c == '(' || c == '[' || c == '{') {
            if (--depth == 0) return at;
        }
    }
    return std::string::npos;
}

}  // namespace detail

// The start of the call expression whose opening parenthesis stands at
// `paren` in `lines`: its callee's name, or, for a member call, the start of
// the object expression, over any number of lines (`a(x).b()\n  .c(`
// starts at `a`). It reads the brackets of string and character literals
// as text, but not those of raw strings, and stops at template arguments
// written out (`f<int>(` stays at its parenthesis); brackets it cannot
// match fail the calling test.
inline SourcePlace call_expression_start(const std::vector<std::string>& lines, SourcePlace paren) {
    const detail::FlatSource source(lines);
    const std::string& text = source.text;
    std::size_t at = source.offset(paren);
    if (text[at] != '(') {
        ADD_FAILURE() << "no call's parenthesis at " << paren.line << ":" << paren.column;
        return paren;
    }
    // `at` stands at an opening bracket (of a call, a subscript or a braced
    // initialiser) or at the start of a name; each turn takes one more
    // piece of the expression before it.
    bool at_bracket = true;
    const auto open_of = [&](std::size_t close) {
        const std::size_t open = detail::matching_open(text, close);
        if (open == std::string::npos) {
            ADD_FAILURE() << "unbalanced brackets before " << paren.line << ":" << paren.column;
        }
        return open;
    };
    while (true) {
        if (at_bracket) {
            // The callee or the object right before the bracket: another
            // bracketed piece (a call's result, a subscript) or a name.
            if (at > 0 && (text[at - 1] == ')' || text[at - 1] == ']')) {
                at = open_of(at - 1);
                if (at == std::string::npos) return paren;
                continue;
            }
            const std::size_t name = detail::name_start(text, at);
            if (name == at) return source.place(at);
            at = name;
            at_bracket = false;
            continue;
        }
        // A member access before the name continues the expression.
        std::size_t before = detail::skip_space_back(text, at);
        if (before >= 1 && text[before - 1] == '.') {
            before -= 1;
        } else if (before >= 2 && text[before - 2] == '-' && text[before - 1] == '>') {
            before -= 2;
        } else {
            return source.place(at);
        }
        before = detail::skip_space_back(text, before);
        if (before > 0 && (text[before - 1] == ')' || text[before - 1] == ']' || text[before - 1] == '}')) {
            at = open_of(before - 1);
            if (at == std::string::npos) return paren;
            at_bracket = true;
            continue;
        }
        const std::size_t object = detail::name_start(text, before);
        if (object == before) {
            ADD_FAILURE() << "no object before the member access at " << source.place(before).line;
            return paren;
        }
        at = object;
    }
}

// The place this build's compiler reports for the call whose opening
// parenthesis stands at `paren` in `lines`.
inline SourcePlace reported_call_place(const std::vector<std::string>& lines, SourcePlace paren) {
    return calls_placed_at_expression_start ? call_expression_start(lines, paren) : paren;
}

// `report` with each "panicked at <source>:<line>:<column>:" that stands at
// a call's opening parenthesis in `lines`, the text of `source`, given as
// this build's compiler places the call. Other places (a test's own, for
// what escapes it) stay as they are.
inline std::string with_reported_call_places(const std::string& report, std::string_view source,
                                             const std::vector<std::string>& lines) {
    const std::regex location("panicked at " +
                              std::regex_replace(std::string(source), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                              ":([0-9]+):([0-9]+):");
    std::string out;
    auto last = report.cbegin();
    for (std::sregex_iterator it(report.cbegin(), report.cend(), location), end; it != end; ++it) {
        const std::smatch& m = *it;
        SourcePlace place{std::stoul(m[1].str()), std::stoul(m[2].str())};
        if (place.line <= lines.size() && place.column <= lines[place.line - 1].size() &&
            lines[place.line - 1][place.column - 1] == '(') {
            place = reported_call_place(lines, place);
        }
        out.append(last, m[0].first);
        out += "panicked at " + std::string(source) + ":" + std::to_string(place.line) + ":" +
               std::to_string(place.column) + ":";
        last = m[0].second;
    }
    out.append(last, report.cend());
    return out;
}

}  // namespace runner::test_support
