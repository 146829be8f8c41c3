// Shell words read back by a POSIX shell, which Windows lacks.

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "runner/text/escape.hpp"
#include "runner/text/utf8.hpp"

namespace runner {
namespace {

// What /bin/sh makes of `quoted`, as a command's argument and as the value
// of a variable set before a command, the two places the word goes.
std::pair<std::string, std::string> read_back_by_shell(const std::string& quoted) {
    const std::string script = "printf '%s|' " + quoted + "; WORD=" + quoted + " sh -c 'printf %s \"$WORD\"'";
    FILE* shell = ::popen(script.c_str(), "r");
    if (shell == nullptr) {
        ADD_FAILURE() << "popen failed";
        return {};
    }
    std::string back;
    char buffer[64];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, shell)) > 0;) back.append(buffer, n);
    EXPECT_EQ(::pclose(shell), 0);
    const std::size_t bar = back.find('|');
    if (bar == std::string::npos) {
        ADD_FAILURE() << "no separator in what the shell printed";
        return {};
    }
    return {back.substr(0, bar), back.substr(bar + 1)};
}

// What the shell reads back is the word itself, whatever bytes it holds, and
// the quoted form is text: valid UTF-8, which a report carries unchanged.
TEST(ShellQuoted, QuotesEveryWordWholeAsText) {
    EXPECT_EQ(shell_quoted(""), "''");
    EXPECT_EQ(shell_quoted("plain"), "'plain'");
    EXPECT_EQ(shell_quoted("it's"), "'it'\\''s'");
    EXPECT_EQ(shell_quoted("$HOME `x` \\ \"q\"\n"), "'$HOME `x` \\ \"q\"\n'");
    EXPECT_EQ(shell_quoted("caf\xC3\xA9"), "'caf\xC3\xA9'");
    EXPECT_EQ(shell_quoted("a\xFF\x80z"), "'a'\"$(printf '\\377\\200')\"'z'");
    EXPECT_EQ(shell_quoted("\x01\xFE"), "''\"$(printf '\\001\\376')\"''");
    EXPECT_EQ(shell_quoted("/tmp/\x1b]0;x\x07/\xC2\x9B"
                           "2J\tend\n"),
              "'/tmp/'\"$(printf '\\033')\"']0;x'\"$(printf '\\007')\"'/'\"$(printf '\\302\\233')\"'2J\tend\n'");

    const std::string words[] = {
        "a b",
        "''",
        "x\xFF\x01y",
        "$(echo hi)",
        "-n",
        "line\nfeed\n\n",
        "\xFF",
        "\xFF\xFE",  // bytes that never occur in UTF-8
        "\x80",  // a lone continuation byte
        "/tmp/\xBF\x80.tmp",  // continuation bytes in a path
        "\xC0\xAF",  // "/" in an overlong form
        "\xE0\x80\xAF",  // the same in three bytes
        "\xF0\x80\x80\xAF",  // and in four
        "\xED\xA0\x80",  // a surrogate, U+D800
        "\xED\xBF\xBF\xED\xA0\x80",  // a surrogate pair, each on its own
        "\xF4\x90\x80\x80",  // past U+10FFFF
        "\xE2\x82",  // cut short at the end
        "\xE2\x82z",  // cut short before ASCII
        "\xE2\xC3\xA9",  // cut short before a whole sequence
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",  // valid, left as it is
        "it's \xFF'\xC3\xA9\n\x80$(printf x)`id`\\'\xED\xA0\x80%s\\377",
        "\x1b[2J\x1b"
        "c\x1b]0;title\x07\x1bP+q\x1b\\",  // clear, reset, a title, a DCS query
        "\xC2\x9B"
        "31m \xC2\x85 \xC2\x80\xC2\x9F\xC2\xA0",  // C1 controls, then U+00A0
        "cr\r\rdel\x7f\x01\xFF\x1b\n",
    };
    for (const std::string& word : words) {
        SCOPED_TRACE(nlohmann::json(word).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
        const std::string quoted = shell_quoted(word);
        EXPECT_TRUE(is_well_formed_utf8(quoted)) << quoted;
        EXPECT_FALSE(has_hidden_controls(quoted)) << quoted;
        const auto [argument, variable] = read_back_by_shell(quoted);
        EXPECT_EQ(argument, word) << quoted;
        EXPECT_EQ(variable, word) << quoted;
    }
}

}  // namespace
}  // namespace runner
