#include "runner/platform/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace runner::platform
