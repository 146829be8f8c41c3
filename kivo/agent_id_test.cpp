/*
 * Tests the id check, AgentId::from and the escaping of text for messages, each from a table of
 * cases. The accepting and refusing tests put every text through both agent_id_problem and
 * AgentId::from, so the two cannot drift apart unnoticed. Expected reasons are fragments searched
 * for in the message, while escaped text must match exactly.
 */
#include "kivo/agent_id.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kivo {
namespace {

TEST(AgentId, AcceptsEveryAllowedCharacterUpToTheLengthLimit) {
    const std::string ids[] = {
        "a",
        "testid",
        "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
        "abcdefghijklmnopqrstuvwxyz0123456789",
        "repo-bug-handler",
        "under_score",
        "v1.2",
        "-leading-dash",
        ".hidden",
        "...",  // only "." and ".." are directory names
        std::string(max_agent_id_length, 'x'),
    };
    for (const auto& text : ids) {
        SCOPED_TRACE(text);
        EXPECT_EQ(agent_id_problem(text), std::nullopt);
        const auto id = AgentId::from(text);
        ASSERT_TRUE(id.has_value());
        EXPECT_EQ(id->str(), text);
    }
}

TEST(AgentId, RefusesWithAReasonThatNamesTheFault) {
    struct Case {
        std::string text;
        std::string reason_has;
    };
    // The loop in the check stops at the first bad character, so the two-byte letter in
    // "caf\xc3\xa9" is reported by its first byte alone. The backslash is expected doubled because
    // the reason shows it through printable.
    const Case cases[] = {
        {"", "cannot be empty"},
        {std::string(max_agent_id_length + 1, 'x'), "at most 64 characters, this one has 65"},
        {".", "'.' and '..'"},
        {"..", "'.' and '..'"},
        {"../etc/passwd", "not '/'"},
        {"/abs", "not '/'"},
        {"a/b", "not '/'"},
        {"a\\b", "not '\\\\'"},
        {"bad id", "not ' '"},
        {"tab\tid", "not '\\x09'"},
        {"caf\xc3\xa9", "not '\\xc3'"},
        {"odd\xff", "not '\\xff'"},
        {"a:b", "not ':'"},
        {"~root", "not '~'"},
        {"star*", "not '*'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(printable(c.text));
        const auto problem = agent_id_problem(c.text);
        // An ASSERT, since the next line dereferences the reason.
        ASSERT_TRUE(problem.has_value());
        EXPECT_NE(problem->find(c.reason_has), std::string::npos) << *problem;
        EXPECT_FALSE(AgentId::from(c.text).has_value());
    }
}

TEST(Printable, KeepsPrintableAsciiAndEscapesEverythingElse) {
    struct Case {
        std::string text;
        std::string shown;
    };
    // The NUL case passes its length, 3 + 1 + 4 = 8; built from the bare literal, the string would
    // end after "nul".
    const Case cases[] = {
        {"../etc/passwd", "../etc/passwd"},
        {"", ""},
        {" ~", " ~"},
        {"a\\b", "a\\\\b"},
        {"line\nbreak", "line\\x0abreak"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"\x7f", "\\x7f"},
        {"caf\xc3\xa9", "caf\\xc3\\xa9"},
        {"\xff", "\\xff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printable(c.text), c.shown);
    }
}

}  // namespace
}  // namespace kivo
