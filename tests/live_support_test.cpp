// What the suite's support says when a case fails: the notes of a tool's
// run, the diff against a golden file, where a JSON answer parts from the
// expected one, and the check of the tool at start.

#include "live_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace live_suite;

// --- unified_diff ----------------------------------------------------------------

std::string numbered(int first, int last, int changed = 0) {
    std::string text;
    for (int i = first; i <= last; ++i) {
        text += (i == changed ? "changed " : "line ") + std::to_string(i) + "\n";
    }
    return text;
}

TEST(UnifiedDiff, ShowsChangedLinesWithTheirContext) {
    const struct {
        const char* what;
        std::string expected;
        std::string actual;
        std::string diff;  // after the two label lines
    } rows[] = {
        {"equal", "a\n", "a\n", ""},
        {"an extra line against an empty golden file", "", "0 agents\n", "@@ -0,0 +1 @@\n+0 agents\n"},
        {"a missing line", "a\nb\n", "a\n", "@@ -1,2 +1 @@\n a\n-b\n"},
        {"a carriage return shows", "a\n", "a\r\n", "@@ -1 +1 @@\n-a\n+a\\r\n"},
        {"other controls show", "a\n",
         "a\x1b[0m\xC2\x9B"
         "2J\n",
         "@@ -1 +1 @@\n-a\n+a\\u{1b}[0m\\u{9b}2J\n"},
        {"no line end at the end", "a\n", "a", "@@ -1 +1 @@\n-a\n+a\n\\ No newline at end of file\n"},
        {"three lines of context", numbered(1, 10), numbered(1, 10, 5),
         "@@ -2,7 +2,7 @@\n line 2\n line 3\n line 4\n-line 5\n+changed 5\n line 6\n line 7\n line 8\n"},
        {"an inserted line between kept ones", "a\nb\nc\n", "a\nx\nb\nc\n", "@@ -1,3 +1,4 @@\n a\n+x\n b\n c\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string diff = unified_diff(row.expected, row.actual, "golden", "output", 1 << 20);
        EXPECT_EQ(diff, row.diff.empty() ? "" : "--- golden\n+++ output\n" + row.diff);
    }
}

TEST(UnifiedDiff, SplitsHunksOnlyWhereTheContextsDoNotMeet) {
    // Changes at lines 2 and 9 have six lines between them: one hunk.
    std::string close = numbered(1, 12);
    close.replace(close.find("line 2\n"), 7, "two\n");
    close.replace(close.find("line 9\n"), 7, "nine\n");
    const std::string one = unified_diff(numbered(1, 12), close, "g", "o", 1 << 20);
    EXPECT_TRUE(one.starts_with("--- g\n+++ o\n@@ -1,12 +1,12 @@\n line 1\n-line 2\n+two\n")) << one;
    EXPECT_EQ(one.find("\n@@", 20), std::string::npos) << one;
    // At lines 2 and 10, seven lines apart: two hunks.
    std::string far = numbered(1, 13);
    far.replace(far.find("line 2\n"), 7, "two\n");
    far.replace(far.find("line 10\n"), 8, "ten\n");
    const std::string two = unified_diff(numbered(1, 13), far, "g", "o", 1 << 20);
    EXPECT_NE(two.find("@@ -1,5 +1,5 @@\n"), std::string::npos) << two;
    EXPECT_NE(two.find("@@ -7,7 +7,7 @@\n"), std::string::npos) << two;
}

TEST(UnifiedDiff, IsBoundedToWholeLines) {
    const std::string diff = unified_diff("", numbered(1, 5000), "g", "o", 1000);
    EXPECT_LE(diff.size(), 1100u);
    const std::size_t tail = diff.rfind("... and ");
    ASSERT_NE(tail, std::string::npos) << diff;
    EXPECT_EQ(diff[tail - 1], '\n');
    EXPECT_TRUE(diff.ends_with(" more bytes of the diff\n")) << diff;
    // A very long output against a golden file still diffs at once.
    const std::string large = unified_diff(numbered(1, 3000), numbered(1, 400000), "g", "o", 8192);
    EXPECT_TRUE(large.starts_with("--- g\n+++ o\n@@ -2998,3 +2998,397003 @@\n line 2998\n")) << large.substr(0, 200);
}

// --- what an update of a golden file says ----------------------------------------

TEST(GoldenUpdateLines, CountTheDiffsLinesAndKeepTheLineEnd) {
    const struct {
        const char* what;
        std::optional<std::string_view> before;
        std::string_view after;
        std::string line;
    } rows[] = {
        {"a new file", std::nullopt, "a\nb", "updated tests/golden/live/x.stdout: none -> 3 bytes, +2 -0 lines"},
        {"emptied", "a\nb\n", "", "updated tests/golden/live/x.stdout: 4 -> 0 bytes, +0 -2 lines"},
        {"a final line end dropped", "a\nb\n", "a\nb", "updated tests/golden/live/x.stdout: 4 -> 3 bytes, +1 -1 lines"},
        {"a line between kept ones", "a\nc\n", "a\nb\nc\n",
         "updated tests/golden/live/x.stdout: 4 -> 6 bytes, +1 -0 lines"},
        {"line ends alone", "a\nb\n", "a\r\nb\r\n", "updated tests/golden/live/x.stdout: 4 -> 6 bytes, +2 -2 lines"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(stdout_change("x.stdout", row.before, row.after), row.line);
    }
    EXPECT_EQ(stdout_change("x.stdout", std::nullopt, "", "unreadable"),
              "updated tests/golden/live/x.stdout: unreadable -> 0 bytes, +0 -0 lines");
    EXPECT_EQ(exitcode_change("x.exitcode", "malformed", -1), "updated tests/golden/live/x.exitcode: malformed -> -1");

    EXPECT_EQ(exitcode_file_text(3, "0\n"), "3\n");
    EXPECT_EQ(exitcode_file_text(-2147483647 - 1, ""), "-2147483648\n");
    EXPECT_EQ(exitcode_file_text(2, " 1\r\n"), "2\r\n");
    EXPECT_EQ(exitcode_file_text(2, "1\r"), "2\n");
}

// --- JSON answers ----------------------------------------------------------------

TEST(JsonAt, LookupsKeepTheirPathAndWhatTheyMissed) {
    const json answer = json::parse(R"({"kind":"pick","options":[{"label":"fenwit"},7],"odd key":1})");
    const struct {
        JsonAt at;
        const char* path;
        const char* missing;
        json value;
    } rows[] = {
        {member(answer, "kind"), "$.kind", "", "pick"},
        {member(element(member(answer, "options"), 0), "label"), "$.options[0].label", "", "fenwit"},
        {member(answer, "odd key"), R"($["odd key"])", "", 1},
        {member(answer, "id"), "$.id", R"($ has no member "id")", nullptr},
        {element(member(answer, "options"), 5), "$.options[5]", "$.options has 2 elements, none at 5", nullptr},
        {member(element(member(answer, "options"), 1), "label"), "$.options[1].label",
         "$.options[1] is a number, not an object", nullptr},
        {member(element(member(answer, "kind"), 0), "label"), "$.kind[0].label", "$.kind is a string, not an array",
         nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(row.at.path(), row.path);
        EXPECT_EQ(row.at.missing(), row.missing);
        EXPECT_EQ(row.at.value(), row.value);
    }
    // The diagnostic form and the comparison are those of the value.
    EXPECT_EQ(runner::debug_form(member(answer, "kind")), R"(String("pick"))");
    EXPECT_TRUE(member(answer, "kind") == Text{"pick"});
    EXPECT_FALSE(member(answer, "id") == Text{""});
}

TEST(JsonAt, MismatchNotesNameThePathAndShowTheAnswer) {
    const json answer = json::parse(R"({"kind":"auto"})");
    EXPECT_EQ(json_mismatch_notes(member(answer, "id"), Text{"fenwit"}),
              "note: the answer differs at $.id: expected \"fenwit\", found null ($ has no member \"id\")\n"
              "note: the answer, as JSON:\n{\n  \"kind\": \"auto\"\n}\n");
    const json other = json::parse(R"({"kind":"pick","id":["fenwit",{"a":null}],"e":{}})");
    EXPECT_EQ(json_mismatch_notes(member(other, "id"), Text{"fen\"wit"}),
              "note: the answer differs at $.id: expected \"fen\\\"wit\", found [\"fenwit\",{\"a\":null}]\n"
              "note: the answer, as JSON:\n{\n  \"e\": {},\n  \"id\": [\n    \"fenwit\",\n    {\n      \"a\": null\n"
              "    }\n  ],\n  \"kind\": \"pick\"\n}\n");
}

// Every way the picker's answer can differ gets a note of where, and the
// answer: a value of the wrong kind, a missing one, an array of the wrong
// length, a text that does not end as it should.
TEST(JsonAt, EveryDifferenceNotesWhereAndShowsTheAnswer) {
    const json answer =
        json::parse(R"({"kind":"pick","options":[{"label":"fenwit","description":"3 hours agone"},{}],"error":null})");
    const std::string shown = "note: the answer, as JSON:\n" + json_text(answer, true, shown_stream_bytes) + "\n";
    const JsonAt options = member(answer, "options");
    EXPECT_EQ(answer_notes(member(answer, "kind"), "an array"),
              "note: the answer differs at $.kind: expected an array, found \"pick\"\n" + shown);
    EXPECT_EQ(answer_notes(member(member(answer, "id"), "x"), "a string"),
              "note: the answer differs at $.id.x: expected a string, found null ($ has no member \"id\")\n" + shown);
    EXPECT_EQ(answer_notes(member(answer, "error"), "a string"),
              "note: the answer differs at $.error: expected a string, found null\n" + shown);
    EXPECT_EQ(runner::debug_form(length(options)), "2");
    EXPECT_TRUE(length(options) == std::size_t{2});
    EXPECT_EQ((runner::MismatchNotes<JsonLength, std::size_t>::explain(length(options), 3)),
              "note: the answer differs at $.options: expected 3 elements, found 2 elements\n" + shown);
    EXPECT_EQ(answer_notes(member(element(options, 0), "description"), R"(a string that ends in " ago")"),
              "note: the answer differs at $.options[0].description: expected a string that ends in \" ago\", "
              "found \"3 hours agone\"\n" +
                  shown);
    // Text that would act on a terminal is written out by the notes' taker
    // (runner::kit::add_failure_notes); JSON's own escapes stay.
    const json hostile = json::parse(R"({"kind":"\u001b]0;x\u0007\u009b"})");
    EXPECT_EQ(json_text(hostile, false, 100), "{\"kind\":\"\\u001b]0;x\\u0007\xC2\x9B\"}");
}

TEST(JsonAt, TextOfADeepOrLargeValueIsBounded) {
    constexpr int depth = 50'000;
    const json deep = json::parse(std::string(depth, '[') + std::string(depth, ']'));
    const std::string text = json_text(deep, true, 1000);
    EXPECT_LE(text.size(), 1004u);
    EXPECT_TRUE(text.ends_with(" ...")) << text.substr(text.size() - 20);
    const json wide = json::parse(R"({"text":")" + std::string(5000, 'x') + R"("})");
    EXPECT_EQ(json_text(wide, false, 100), R"({"text":")" + std::string(91, 'x') + " ...");
}

// --- the notes of a run ----------------------------------------------------------

RecordedStream recorded(std::string_view text, std::size_t size = 0) {
    return {std::make_shared<const Bytes>(text.begin(), text.end()), size == 0 ? text.size() : size};
}

TEST(RunNotes, SayHowTheToolRanEndedAndWhatItPrinted) {
    ToolRun run;
    run.command_line = "cd '/tmp' && 'kivo' 'live' 'list'";
    run.status = 7;
    run.out = recorded("0 agents\n");
    run.err = recorded("half a line \xff");
    EXPECT_EQ(run_notes(run),
              "note: the tool exited with status 7\n"
              "note: it ran as: cd '/tmp' && 'kivo' 'live' 'list'\n"
              "note: its standard output, 9 bytes:\n0 agents\n"
              "note: its standard error, 13 bytes, with no line end at the end:\nhalf a line \xEF\xBF\xBD\n");

    const struct {
        std::optional<std::int32_t> status;
        std::optional<int> signal;
        bool timed_out;
        const char* note;
    } endings[] = {
        {0, std::nullopt, false, "note: the tool exited with status 0\n"},
        {std::nullopt, SIGSEGV, false, "note: the tool was ended by signal 11 (SIGSEGV)\n"},
#ifndef _WIN32  // Windows' C runtime has no SIGKILL
        {std::nullopt, SIGKILL, true,
         "note: the tool was still running when the time limit (KIVO_TEST_TOOL_TIMEOUT) ran out, and was ended by "
         "signal 9 "
         "(SIGKILL)\n"},
#endif
    };
    ToolRun not_run;
    not_run.command_line = "cd '/tmp' && '/nowhere/kivo' 'live' 'list'";
    not_run.run_error = "No such file or directory (os error 2)";
    EXPECT_EQ(run_notes(not_run),
              "note: the tool did not run: No such file or directory (os error 2)\n"
              "note: it was to run as: cd '/tmp' && '/nowhere/kivo' 'live' 'list'\n");
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.note);
        run.status = ending.status;
        run.signal = ending.signal;
        run.timed_out = ending.timed_out;
        EXPECT_EQ(ending_note(run), ending.note);
    }
}

TEST(RunNotes, StreamsAreBoundedAtACharacter) {
    ToolRun run;
    // The cut falls inside a three-byte character, which stays whole or out.
    const std::string text = std::string(shown_stream_bytes - 1, 'x') + "\xE2\x82\xAC" + "tail\n";
    run.out = recorded(text, 100'000);
    run.err = recorded("");
    const std::string notes = run_notes(run);
    EXPECT_NE(notes.find("note: its standard output, 100000 bytes, the first 8191:\n" +
                         std::string(shown_stream_bytes - 1, 'x') +
                         "\nnote: ... and 91809 more bytes of its "
                         "standard output\n"),
              std::string::npos)
        << notes.substr(notes.size() - 200);
    EXPECT_TRUE(notes.ends_with("note: its standard error is empty\n")) << notes;
}

// --- messages that show a tool's text ---------------------------------------------

// The text is shown whole, its control characters written out, and found
// as it is: escaping is for the message, not the search.
TEST(ToolText, MessagesWriteControlCharactersOut) {
    const std::string text =
        "No live agents.\x1b]0;title\x07\x1b[2J\x1b"
        "c\xC2\x9B"
        "31m\r\n\tend";
    const Bytes bytes(text.begin(), text.end());
    const std::string shown = "No live agents.\\u{1b}]0;title\\u{7}\\u{1b}[2J\\u{1b}c\\u{9b}31m\\r\n\tend";
    EXPECT_EQ("got: " + StreamText(bytes), "got: " + shown);
    EXPECT_EQ("got: " + StreamText(Bytes{'o', 'k', '\n'}), "got: ok\n");
    try {
        check_contains(StreamText(bytes), "No psyche agents.", "should contain 'No psyche agents.', got: ");
        ADD_FAILURE() << "no failure";
    } catch (const runner::TestFailure& failure) {
        EXPECT_EQ(failure.message(), "should contain 'No psyche agents.', got: " + shown);
    }
    EXPECT_NO_THROW(check_contains(StreamText(bytes), "\x1b[2J", "unused"));
}

// --- the tool at start -----------------------------------------------------------

class ToolProblem : public testing::Test {
protected:
    void SetUp() override {
        auto made = runner::kit::TempDir::create("live_support_test.");
        ASSERT_TRUE(made.has_value());
        dir_.emplace(std::move(made).value());
        std::ofstream(path("tool")) << "#!/bin/sh\n";
        fs::permissions(path("tool"), fs::perms::owner_all);
        std::ofstream(path("plain")) << "text\n";
        fs::create_directory(path("folder"));
        const auto script = [&](const char* name, const std::string& first_line) {
            std::ofstream(path(name)) << first_line << "\necho hi\n";
            fs::permissions(path(name), fs::perms::owner_all);
        };
        script("lost-shell", "#!" + path("nowhere/sh") + " -e");
        script("folder-shell", "#! " + path("folder"));
        script("env-script", "#!/usr/bin/env no-such-interpreter");
        script("env-tool", "#!/usr/bin/env tool");  // the one in this directory
        script("binary",
               "\x7f"
               "ELF");
    }
    std::string path(const char* name) const { return runner::kit::path_text(dir_->path() / name); }

private:
    std::optional<runner::kit::TempDir> dir_;
};

// POSIX paths, PATH lists and execute permissions.
#ifndef _WIN32
TEST_F(ToolProblem, NamesTheSettingAndThePathItResolvedTo) {
    const std::string bin = path("");
    const struct {
        std::optional<std::string> value;
        std::string resolved;
        std::optional<std::string> path;
        std::optional<std::string> problem;
    } rows[] = {
        {path("tool"), path("tool"), std::nullopt, std::nullopt},
        {"tool", "tool", "/nowhere:" + bin, std::nullopt},
        {path("missing"), path("missing"), std::nullopt,
         "KIVO_BINARY is `" + path("missing") + "`, which does not exist"},
        {"../missing", path("missing"), std::nullopt,
         "KIVO_BINARY is `../missing`, resolved against the working directory to `" + path("missing") +
             "`, which does not exist"},
        {path("plain"), path("plain"), std::nullopt,
         "KIVO_BINARY is `" + path("plain") + "`, which is not an executable file"},
        {path("folder"), path("folder"), std::nullopt, "KIVO_BINARY is `" + path("folder") + "`, which is a directory"},
        {"kivoo", "kivoo", "/nowhere:" + bin,
         "KIVO_BINARY is `kivoo`, a name not found on PATH (`/nowhere:" + bin + "`)"},
        {"plain", "plain", bin, "KIVO_BINARY is `plain`, a name not found on PATH (`" + bin + "`)"},
        {"", "", std::nullopt, "KIVO_BINARY is ``, which names no file"},
        {std::nullopt, path("missing"), std::nullopt,
         "KIVO_BINARY is not set, and the build's own tool `" + path("missing") + "` does not exist"},
        {path("tool") + "/", path("tool") + "/", std::nullopt,
         "KIVO_BINARY is `" + path("tool") + "/`, which ends in a slash, but `" + path("tool") +
             "` is a file, not a directory"},
        {path("plain") + "/kivo", path("plain") + "/kivo", std::nullopt,
         "KIVO_BINARY is `" + path("plain") + "/kivo`, which cannot exist: `" + path("plain") +
             "` is a file, not a directory"},
        {path("folder") + "/", path("folder") + "/", std::nullopt,
         "KIVO_BINARY is `" + path("folder") + "/`, which is a directory"},
        {path("lost-shell"), path("lost-shell"), std::nullopt,
         "KIVO_BINARY is `" + path("lost-shell") + "`, which is a script whose interpreter `" + path("nowhere/sh") +
             "` does not exist"},
        {path("folder-shell"), path("folder-shell"), std::nullopt,
         "KIVO_BINARY is `" + path("folder-shell") + "`, which is a script whose interpreter `" + path("folder") +
             "` is a directory"},
        {path("env-script"), path("env-script"), "/nowhere:" + bin,
         "KIVO_BINARY is `" + path("env-script") +
             "`, which is a script run by `/usr/bin/env no-such-interpreter`, "
             "and `no-such-interpreter` is not found on PATH (`/nowhere:" +
             bin + "`)"},
        {path("env-tool"), path("env-tool"), "/nowhere:" + bin, std::nullopt},
        {path("binary"), path("binary"), std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value.value_or("<unset>"));
        EXPECT_EQ(tool_problem(row.value, row.resolved, row.path), row.problem);
    }
}

TEST_F(ToolProblem, ValueThatIsNotTextIsNamedAsItIs) {
    EXPECT_EQ(not_text_problem("/opt/k\xFFvo", "/build/kivo"),
              "KIVO_BINARY is '/opt/k'\"$(printf '\\377')\"'vo', which is not UTF-8 text: a value that is not text "
              "counts as unset, so the cases run the build's own tool `/build/kivo`, not the one it names");
}

#else
// Windows paths: both slashes, drive letters, ';' between the directories of
// PATH, and `kivo` found as `kivo.exe`.
TEST_F(ToolProblem, TakesWindowsPathsAndPathLists) {
    std::ofstream(path("kivo.exe")) << "MZ";
    const std::string bin = path("");
    EXPECT_EQ(tool_problem(path("kivo.exe"), path("kivo.exe"), std::nullopt), std::nullopt);
    EXPECT_EQ(tool_problem("kivo", "kivo", "C:\\nowhere;" + bin), std::nullopt);
    EXPECT_EQ(tool_problem("kivo.exe", "kivo.exe", "C:\\nowhere;" + bin), std::nullopt);
    EXPECT_EQ(tool_problem("kivoo", "kivoo", "C:\\nowhere;" + bin),
              "KIVO_BINARY is `kivoo`, a name not found on PATH (`C:\\nowhere;" + bin + "`)");
    EXPECT_EQ(tool_problem(std::nullopt, path("missing.exe"), std::nullopt),
              "KIVO_BINARY is not set, and the build's own tool `" + path("missing.exe") + "` does not exist");
}
#endif

}  // namespace
