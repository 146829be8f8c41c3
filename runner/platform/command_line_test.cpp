#include "runner/platform/command_line.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "runner/platform/utf16.hpp"

namespace runner::platform {
namespace {

struct Split {
    const char16_t* line;
    std::vector<std::u16string> args;
};

TEST(SplitCommandLine, FollowsTheCRuntimeRules) {
    const Split rows[] = {
        {u"", {u""}},
        {u"prog", {u"prog"}},
        {u"prog a b", {u"prog", u"a", u"b"}},
        {u"prog  \t a\t\tb  ", {u"prog", u"a", u"b"}},
        // The program name: quotes toggle, no escapes, backslashes literal.
        {u"\"C:\\Program Files\\kivo.exe\" live", {u"C:\\Program Files\\kivo.exe", u"live"}},
        {u"C:\\dir\\\"a b\"c d", {u"C:\\dir\\a bc", u"d"}},
        {u"\"\"", {u""}},
        // Quotes group blanks and vanish.
        {u"p \"a b\" c", {u"p", u"a b", u"c"}},
        {u"p a\"b c\"d", {u"p", u"ab cd"}},
        {u"p \"\"", {u"p", u""}},
        {u"p \"\" \"\"", {u"p", u"", u""}},
        // Backslashes are literal unless a quotation mark follows them.
        {u"p a\\b c\\\\d", {u"p", u"a\\b", u"c\\\\d"}},
        {u"p a\\", {u"p", u"a\\"}},
        // 2n backslashes and a mark: n backslashes, the mark toggles.
        {u"p \"a\\\\\" b", {u"p", u"a\\", u"b"}},
        {u"p \"a\\\\\\\\\"", {u"p", u"a\\\\"}},
        // 2n+1 backslashes and a mark: n backslashes and a literal mark.
        {u"p a\\\"b", {u"p", u"a\"b"}},
        {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},
        // Two marks inside quotes: one literal mark, still quoted.
        {u"p \"a\"\"b c\"", {u"p", u"a\"b c"}},
        {u"p \"\"\"\"", {u"p", u"\""}},
        // Outside quotes, two marks open and close an empty quote.
        {u"p a\"\"b", {u"p", u"ab"}},
        // An unterminated quote runs to the end, blanks included.
        {u"p \"a b ", {u"p", u"a b "}},
        {u"p \u00e9\u20ac \U0001F600", {u"p", u"\u00e9\u20ac", u"\U0001F600"}},
    };
    for (const Split& row : rows) {
        SCOPED_TRACE(std::string(row.line, row.line + std::char_traits<char16_t>::length(row.line)));
        EXPECT_EQ(split_command_line(row.line), row.args);
    }
}

// What windows_command_line writes, the C runtime's split gives back: the
// program and every argument, byte for byte.
void expect_round_trip(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::u16string> expected{to_utf16(program)};
    for (const std::string& arg : args) {
        expected.push_back(to_utf16(arg));
    }
    const std::string line = windows_command_line(program, args);
    EXPECT_EQ(split_command_line(to_utf16(line)), expected) << line;
}

TEST(WindowsCommandLine, SplitsBackIntoTheSameArguments) {
    const std::vector<std::string> tricky = {
        "",
        " ",
        "a b",
        "\\",
        "a\\",
        "a\\\\",
        "\\\"",
        "\"",
        "\"\"",
        "a\"b",
        "\\\"a",
        "tab\there",
        "end\\ ",
        "new\nline",
        "caf\xc3\xa9",
        "\xf0\x9f\x98\x80",
        "--exact",
        "C:\\dir with space\\",
        "\"quoted\"",
    };
    expect_round_trip("kivo", tricky);
    expect_round_trip("C:\\Program Files\\kivo.exe", {"live", "list"});
    expect_round_trip("C:\\dir\\", {});
    expect_round_trip("", {""});
    for (const std::string& arg : tricky) {
        expect_round_trip("p", {arg});
    }
}

TEST(WindowsCommandLine, RandomArgumentsSplitBackUnchanged) {
    // Words from the characters that quoting is about.
    const std::string alphabet[] = {"a", " ", "\t", "\"", "\\", "\xc3\xa9"};
    std::mt19937 random(20261217);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(alphabet) - 1);
    std::uniform_int_distribution<std::size_t> length(0, 8);
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::string> args(length(random) % 4);
        for (std::string& arg : args) {
            for (std::size_t n = length(random); n > 0; --n) {
                arg += alphabet[pick(random)];
            }
        }
        expect_round_trip("prog", args);
        if (HasFailure()) {
            return;
        }
    }
}

}  // namespace
}  // namespace runner::platform
