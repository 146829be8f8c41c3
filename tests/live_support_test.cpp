// What the suite's support says when a case fails: the notes of a tool's
// run, the diff against a golden file, where a JSON answer parts from the
// expected one, and the check of the tool at start.

#include "live_support.hpp"
#include "runner/platform/system.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace live_suite;

// --- what an update of a golden file says ----------------------------------------

TEST(GoldenUpdateLines, CountTheDiffsLinesAndKeepTheLineEnd) {
    // Sizes count bytes and the +/- figures count lines, with a line's end being part of the line.
    // So "a\nb" counts as two lines though the second is unterminated, and going from "a\nb\n" to
    // "a\nb" gives +1 -1: "b\n" went and "b" came. CRLF in place of LF changes both lines, hence
    // +2 -2.
    const struct {
        const char* what;
        // An absent text reads as "none" in the message, which keeps a new file apart from one
        // that was there and empty.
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
    // The fourth argument takes the place of the old size when the old file has no usable text.
    // Nothing is counted as removed then, and an empty new text adds no line, so both figures are
    // 0.
    EXPECT_EQ(stdout_change("x.stdout", std::nullopt, "", "unreadable"),
              "updated tests/golden/live/x.stdout: unreadable -> 0 bytes, +0 -0 lines");
    // The old code is passed as text, so a word such as "malformed" can stand where a number
    // would.
    EXPECT_EQ(exitcode_change("x.exitcode", "malformed", -1), "updated tests/golden/live/x.exitcode: malformed -> -1");

    // The new text takes its line end from the old one: "0\n" gives LF, " 1\r\n" gives CRLF, and
    // an empty text or a lone "\r" falls back to LF. Only the line end carries over; the blank
    // before the 1 is dropped.
    EXPECT_EQ(exitcode_file_text(3, "0\n"), "3\n");
    // The lowest 32-bit value is written as a subtraction because 2147483648 does not fit an int,
    // and the minus sign is applied only after the literal has its type.
    EXPECT_EQ(exitcode_file_text(-2147483647 - 1, ""), "-2147483648\n");
    EXPECT_EQ(exitcode_file_text(2, " 1\r\n"), "2\r\n");
    EXPECT_EQ(exitcode_file_text(2, "1\r"), "2\n");
}

// --- JSON answers ----------------------------------------------------------------

TEST(JsonAt, MismatchNotesNameThePathAndShowTheAnswer) {
    // The answer has no "id", yet member() still yields a position. It compares as null, and the
    // note adds which object lacked the member.
    const json answer = json::parse(R"({"kind":"auto"})");
    EXPECT_EQ(json_mismatch_notes(member(answer, "id"), Text{"fenwit"}),
              "note: the answer differs at $.id: expected \"fenwit\", found null ($ has no member \"id\")\n"
              "note: the answer, as JSON:\n{\n  \"kind\": \"auto\"\n}\n");
    // The differing value is shown compactly on one line, while the whole answer is indented with
    // its members in name order: "e", "id", "kind", though the input has "kind" first. The quote
    // inside fen"wit checks that the expected text is escaped as JSON too.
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
    // "3 hours agone" contains " ago" without ending in it, so it tells an ending test from a mere
    // search. The empty second option is there to make the length 2.
    const json answer =
        json::parse(R"({"kind":"pick","options":[{"label":"fenwit","description":"3 hours agone"},{}],"error":null})");
    // The tail shared by the notes below, so that each expectation spells out only the line that
    // says where the answer differs.
    const std::string shown = "note: the answer, as JSON:\n" + json_text(answer, true, shown_stream_bytes) + "\n";
    const JsonAt options = member(answer, "options");
    EXPECT_EQ(answer_notes(member(answer, "kind"), "an array"),
              "note: the answer differs at $.kind: expected an array, found \"pick\"\n" + shown);
    // A step below a missing member keeps extending the path, to $.id.x, but the reason given
    // stays with the first gap: it is $ that has no "id".
    EXPECT_EQ(answer_notes(member(member(answer, "id"), "x"), "a string"),
              "note: the answer differs at $.id.x: expected a string, found null ($ has no member \"id\")\n" + shown);
    // This null is really in the answer, so the note must not claim a missing member as the one
    // above does.
    EXPECT_EQ(answer_notes(member(answer, "error"), "a string"),
              "note: the answer differs at $.error: expected a string, found null\n" + shown);
    // A length prints as a bare number and compares with a std::size_t, yet it still knows its
    // place in the answer, which the next note needs to name $.options.
    EXPECT_EQ(runner::debug_form(length(options)), "2");
    EXPECT_TRUE(length(options) == std::size_t{2});
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's arguments. The actual length comes first, the expected one second.
    EXPECT_EQ((runner::MismatchNotes<JsonLength, std::size_t>::explain(length(options), 3)),
              "note: the answer differs at $.options: expected 3 elements, found 2 elements\n" + shown);
    EXPECT_EQ(answer_notes(member(element(options, 0), "description"), R"(a string that ends in " ago")"),
              "note: the answer differs at $.options[0].description: expected a string that ends in \" ago\", "
              "found \"3 hours agone\"\n" +
                  shown);
}

// --- the notes of a run ----------------------------------------------------------

RecordedStream recorded(std::string_view text, std::size_t size = 0) {
    // A size of 0 means the text's own length. A larger size stands for a tool that printed more
    // than was kept, so the size reported and the bytes held can differ.
    return {std::make_shared<const Bytes>(text.begin(), text.end()), size == 0 ? text.size() : size};
}

// Pins the order of the notes: how the run ended, the command line, standard output, then standard
// error.
TEST(RunNotes, SayHowTheToolRanEndedAndWhatItPrinted) {
    ToolRun run;
    run.command_line = "cd '/tmp' && 'kivo' 'live' 'list'";
    run.status = 7;
    run.out = recorded("0 agents\n");
    // The byte \xff can't occur in UTF-8, so it is shown as U+FFFD, the three bytes EF BF BD. The
    // count is still of what the tool wrote: twelve characters and that byte make 13. The text has
    // no line end, which the note says before adding one of its own.
    run.err = recorded("half a line \xff");
    EXPECT_EQ(run_notes(run),
              "note: the tool exited with status 7\n"
              "note: it ran as: cd '/tmp' && 'kivo' 'live' 'list'\n"
              "note: its standard output, 9 bytes:\n0 agents\n"
              "note: its standard error, 13 bytes, with no line end at the end:\nhalf a line \xEF\xBF\xBD\n");

    // One way for a run to end. A row sets either a status or a signal, and timed_out tells a run
    // stopped at the time limit from one that a signal ended by itself.
    struct Ending {
        std::optional<std::int32_t> status;
        std::optional<int> signal;
        bool timed_out;
        const char* note;
    };
    std::vector<Ending> endings = {
        {0, std::nullopt, false, "note: the tool exited with status 0\n"},
        {std::nullopt, SIGSEGV, false, "note: the tool was ended by signal 11 (SIGSEGV)\n"},
    };
    if (!runner::platform::on_windows()) {  // Windows' C runtime has no SIGKILL, 9 on every POSIX system
        // With timed_out set, the note has to give both the time limit and the signal. The number
        // is written as 9 because the name SIGKILL would not compile on Windows, even inside this
        // branch.
        endings.push_back({std::nullopt, 9, true,
                           "note: the tool was still running when the time limit (KIVO_TEST_TOOL_TIMEOUT) ran out, and "
                           "was ended by signal 9 (SIGKILL)\n"});
    }
    // A run that never started has an error in place of a status or signal. Its notes end after
    // the command line, worded "was to run", and say nothing of the streams.
    ToolRun not_run;
    not_run.command_line = "cd '/tmp' && '/nowhere/kivo' 'live' 'list'";
    not_run.run_error = "No such file or directory (os error 2)";
    EXPECT_EQ(run_notes(not_run),
              "note: the tool did not run: No such file or directory (os error 2)\n"
              "note: it was to run as: cd '/tmp' && '/nowhere/kivo' 'live' 'list'\n");
    // The run from above is used again, so the three fields are set on every turn; otherwise the
    // status 7 or an earlier row's signal would leak into the next note.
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
    // The text holds 8199 bytes: 8191 of 'x', the three-byte character and five of tail. The
    // stated size of 100000 plays the part of a much longer output, so the remainder must come
    // from that size and not from the bytes held.
    run.out = recorded(text, 100'000);
    run.err = recorded("");
    const std::string notes = run_notes(run);
    // The limit of 8192 bytes would take in just the first byte of the three-byte character, so
    // the cut moves back to 8191. That leaves 100000 - 8191 = 91809 bytes to report.
    EXPECT_NE(notes.find("note: its standard output, 100000 bytes, the first 8191:\n" +
                         std::string(shown_stream_bytes - 1, 'x') +
                         "\nnote: ... and 91809 more bytes of its "
                         "standard output\n"),
              std::string::npos)
        << notes.substr(notes.size() - 200);
    // An empty stream gets a note of its own without a byte count, and standard error comes last.
    EXPECT_TRUE(notes.ends_with("note: its standard error is empty\n")) << notes;
}

// --- messages that show a tool's text ---------------------------------------------

// The text is shown whole, its control characters written out, and found
// as it is: escaping is for the message, not the search.
TEST(ToolText, MessagesWriteControlCharactersOut) {
    // The literal is split after \x1b and \x9B because a hex escape takes every hex digit that
    // follows: "\x1bc" and "\x9B31" would each be read as one oversized escape.
    const std::string text =
        "No live agents.\x1b]0;title\x07\x1b[2J\x1b"
        "c\xC2\x9B"
        "31m\r\n\tend";
    const Bytes bytes(text.begin(), text.end());
    const std::string shown = "No live agents.\\u{1b}]0;title\\u{7}\\u{1b}[2J\\u{1b}c\\u{9b}31m\\r\n\tend";
    EXPECT_EQ("got: " + StreamText(bytes), "got: " + shown);
    EXPECT_EQ("got: " + StreamText(Bytes{'o', 'k', '\n'}), "got: ok\n");
    // A failed check_contains throws, so ADD_FAILURE is reached only if the missing text was
    // wrongly taken as found. The exception's message is the given prefix followed by the escaped
    // text.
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
    // Lays out one file for each kind of thing the setting can name. If the directory can't be
    // made, ASSERT_TRUE leaves SetUp and GoogleTest does not run the test's body, so path() is not
    // reached with dir_ empty.
    void SetUp() override {
        auto made = runner::kit::TempDir::create("live_support_test.");
        ASSERT_TRUE(made.has_value());
        dir_.emplace(std::move(made).value());
        // The stream is a temporary, closed at the end of the statement, so the content is written
        // out before the permissions change and before a test looks at the file.
        std::ofstream(path("tool")) << "#!/bin/sh\n";
        fs::permissions(path("tool"), fs::perms::owner_all);
        // This file gets no execute permission, unlike the scripts, and that alone is what the
        // "plain" rows rely on.
        std::ofstream(path("plain")) << "text\n";
        fs::create_directory(path("folder"));
        // Writes an executable file with the given first line. That line decides which interpreter
        // is looked for; the echo below it is just a body.
        const auto script = [&](const char* name, const std::string& first_line) {
            std::ofstream(path(name)) << first_line << "\necho hi\n";
            fs::permissions(path(name), fs::perms::owner_all);
        };
        // The interpreter's path ends at the blank: the expected message names nowhere/sh without
        // the "-e".
        script("lost-shell", "#!" + path("nowhere/sh") + " -e");
        // A blank may stand between "#!" and the path, and it must not become part of the path.
        script("folder-shell", "#! " + path("folder"));
        // Here env itself is not the trouble; the name after it has to be looked up on PATH.
        script("env-script", "#!/usr/bin/env no-such-interpreter");
        script("env-tool", "#!/usr/bin/env tool");  // the one in this directory
        // The literal is split because E is a hex digit and would be read into the \x7f escape.
        // With no "#!" at the start, the file has no interpreter to look for.
        script("binary",
               "\x7f"
               "ELF");
    }
    // Usable only once SetUp has filled dir_. path("") names the directory itself, which the tests
    // put into their PATH lists.
    std::string path(const char* name) const { return runner::kit::path_text(dir_->path() / name); }

private:
    // Optional because the directory comes from create(), which can fail, and so can't be set when
    // the fixture is constructed.
    std::optional<runner::kit::TempDir> dir_;
};

// POSIX paths, PATH lists and execute permissions.
TEST_F(ToolProblem, NamesTheSettingAndThePathItResolvedTo) {
    if (runner::platform::on_windows()) GTEST_SKIP() << "POSIX paths";
    const std::string bin = path("");
    // Each row gives the setting, the path it resolved to, the PATH to search and the problem
    // expected, where nullopt means the tool can be used. The resolved path is an input:
    // "../missing" comes with its full path, and the message must then show both.
    const struct {
        // No value means the setting is unset, and the message blames the build's own tool. An
        // empty string is a set value that names no file.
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
    // The same file can fail in two ways: plain given by its path is "not an executable file", but
    // given as a bare name it is "not found on PATH", since the search passes over files that
    // can't be run. A slash after a file differs likewise from one after a directory, and env-tool
    // passes because "tool" lies in a directory on PATH.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value.value_or("<unset>"));
        EXPECT_EQ(tool_problem(row.value, row.resolved, row.path), row.problem);
    }
}

TEST_F(ToolProblem, ValueThatIsNotTextIsNamedAsItIs) {
    if (runner::platform::on_windows()) GTEST_SKIP() << "a POSIX value of bytes";
    // The bad byte is shown in a form a POSIX shell can take back: quoted text, a printf of the
    // octal \377 (0xFF is 255), then the rest. The message also names the tool that runs instead.
    EXPECT_EQ(not_text_problem("/opt/k\xFFvo", "/build/kivo"),
              "KIVO_BINARY is '/opt/k'\"$(printf '\\377')\"'vo', which is not UTF-8 text: a value that is not text "
              "counts as unset, so the cases run the build's own tool `/build/kivo`, not the one it names");
}

// Windows paths: both slashes, drive letters, ';' between the directories of
// PATH, and `kivo` found as `kivo.exe`.
TEST_F(ToolProblem, TakesWindowsPathsAndPathLists) {
    if (!runner::platform::on_windows()) GTEST_SKIP() << "Windows paths";
    // No permissions are set here, unlike in SetUp: on Windows the name's ending marks a program.
    std::ofstream(path("kivo.exe")) << "MZ";
    const std::string bin = path("");
    EXPECT_EQ(tool_problem(path("kivo.exe"), path("kivo.exe"), std::nullopt), std::nullopt);
    EXPECT_EQ(tool_problem("kivo", "kivo", "C:\\nowhere;" + bin), std::nullopt);
    // A name that already has its ending must be found as it is, without needing a second ".exe".
    EXPECT_EQ(tool_problem("kivo.exe", "kivo.exe", "C:\\nowhere;" + bin), std::nullopt);
    EXPECT_EQ(tool_problem("kivoo", "kivoo", "C:\\nowhere;" + bin),
              "KIVO_BINARY is `kivoo`, a name not found on PATH (`C:\\nowhere;" + bin + "`)");
    // With the setting unset, the wording turns to the build's own tool, as in the POSIX rows.
    EXPECT_EQ(tool_problem(std::nullopt, path("missing.exe"), std::nullopt),
              "KIVO_BINARY is not set, and the build's own tool `" + path("missing.exe") + "` does not exist");
}

}  // namespace
