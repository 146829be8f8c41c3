// The kit through its public header alone: this file links `runner` and sees
// only its public surface, as a suite does.

#include "runner/kit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

// A test helper of its own, not part of the runner: the kit is still seen
// through its public header alone.
#include "runner/platform/system.hpp"
#include "testing/kit_fixture.hpp"

namespace {

using namespace kit_testing;

// Whether the tests run on Windows, where some of what they check is that
// system's own.
const bool on_windows = runner::platform::on_windows();

// --- temporary directories ---------------------------------------------------

TEST_F(KitTest, TempDirIsNewAndGoesWithEverythingInIt) {
    // Declared outside the block so that the path is still known once the TempDir is destroyed at
    // the closing brace, which is the moment this test is about.
    fs::path made;
    {
        const TempDir dir = make_dir(work(), ".tmp");
        made = dir.path();
        EXPECT_TRUE(made.is_absolute());
        EXPECT_EQ(made.parent_path(), work());
        const std::string name = runner::kit::path_text(made.filename());
        // Four characters of the prefix ".tmp" and six chosen ones make ten. This is an ASSERT
        // because `substr(4)` below throws on a name shorter than four characters.
        ASSERT_EQ(name.size(), 10u) << name;
        EXPECT_TRUE(name.starts_with(".tmp"));
        EXPECT_EQ(name.substr(4).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
                  std::string::npos)
            << name;
        if (!on_windows) {  // Windows has no mode bits for a directory
            // The mask keeps the nine read, write and execute bits and drops set-id and sticky
            // bits, which a directory may inherit from its parent. What is left has to be 0700
            // exactly.
            EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
        }
        EXPECT_TRUE(fs::is_empty(made));

        // Made with the same parent and prefix while the first still exists, so the names can
        // differ in their six chosen characters alone.
        const TempDir other = make_dir(work(), ".tmp");
        EXPECT_NE(other.path(), made);

        // A nested folder with a file in it makes the removal recursive: deleting just an empty
        // directory would fail here and leave `made` behind.
        fs::create_directories(made / "a" / "b");
        ASSERT_TRUE(runner::kit::write_file(made / "a" / "b" / "file", "bytes").has_value());
        if (!on_windows) {  // a symbolic link needs a privilege on Windows; junctions are the platform tests'
            // The link leads back to the parent of `made`. A removal that followed it would delete
            // the test's own working directory, which the last check would notice.
            fs::create_symlink(work(), made / "a" / "link-out");
        }
    }
    EXPECT_FALSE(fs::exists(made));
    // The link was removed, not followed.
    EXPECT_TRUE(fs::is_directory(work()));
}

TEST_F(KitTest, KeptTempDirStays) {
    fs::path kept;
    {
        // Not const, unlike the other directories here, because `keep()` changes its owner: it
        // hands the path out and leaves the TempDir empty, so its destructor has nothing to
        // remove.
        TempDir dir = make_dir(work());
        const fs::path made = dir.path();
        kept = dir.keep();
        EXPECT_EQ(kept, made);
        EXPECT_TRUE(dir.path().empty());
    }
    // Checked after the block, since the destructor has run by then and the directory must have
    // outlived it.
    EXPECT_TRUE(fs::is_directory(kept));
}

TEST_F(KitTest, MovedTempDirIsOwnedByItsNewOwnerAlone) {
    TempDir first = make_dir(work());
    const fs::path made = first.path();
    // An optional, so that the test can choose when this owner is destroyed: `reset()` below does
    // it while `third` is still alive.
    std::optional<TempDir> second(std::move(first));
    EXPECT_TRUE(first.path().empty());  // a moved-from TempDir owns nothing
    EXPECT_EQ(second->path(), made);

    TempDir third = make_dir(work());
    const fs::path replaced = third.path();
    // Two things happen in this assignment: the directory `third` owned so far is removed, and the
    // one that went from `first` to `second` gets its third owner. Without the first step the
    // replaced directory would be left over with no owner.
    third = std::move(*second);
    EXPECT_FALSE(fs::exists(replaced)) << "the directory a TempDir owned goes when another is moved in";
    // Destroys a TempDir that has been moved from. If the move had left the path in it, its
    // destructor would now delete the directory that `third` owns.
    second.reset();
    EXPECT_TRUE(fs::is_directory(made));
    EXPECT_EQ(third.path(), made);
}

TEST_F(KitTest, TempDirInAMissingFolderIsAnError) {
    const auto made = TempDir::create_in(work() / "missing", ".tmp");
    ASSERT_FALSE(made.has_value());
    // `std::errc` names a portable condition, not one system's error number, so the same
    // expectation serves for POSIX and Windows.
    EXPECT_EQ(made.error(), std::errc::no_such_file_or_directory);
}

TEST_F(KitTest, RootsComeFromTheEnvironment) {
    if (on_windows) GTEST_SKIP() << "Windows chooses its root otherwise (RootsComeFromWindowsEnvironment)";
    // Relative settings are expected to come back absolute, resolved against the directory the
    // test process runs in.
    const fs::path start = fs::current_path();
    const std::string dir = runner::kit::path_text(work());
    const std::string engine = runner::kit::path_text(work() / "engine");
    // Each row gives the two variables and the two answers. An empty variable counts as an unset
    // one. TEST_TMPDIR moves the sandboxes' parent but not the root: in the row "both" the root
    // follows TMPDIR while the parent follows the engine's directory.
    const struct {
        const char* what;
        std::optional<std::string> tmpdir;
        std::optional<std::string> test_tmpdir;
        fs::path root;
        fs::path sandbox_parent;
    } rows[] = {
        {"neither", std::nullopt, std::nullopt, "/tmp", "/tmp"},
        {"empty ones", "", "", "/tmp", "/tmp"},
        {"TMPDIR", dir, std::nullopt, work(), work()},
        {"a relative TMPDIR", "relative/dir", std::nullopt, start / "relative/dir", start / "relative/dir"},
        {"the engine's", std::nullopt, engine, "/tmp", work() / "engine"},
        {"both", dir, engine, work(), work() / "engine"},
        {"the engine's, not ASCII", std::nullopt, engine + "/T\xc3\xabst", "/tmp", work() / "engine/T\xc3\xabst"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // An empty optional unsets the variable, so a value that the test process itself was
        // started with does not leak into the row. Both settings live for one round of the loop.
        const ScopedEnv tmpdir("TMPDIR", row.tmpdir);
        const ScopedEnv test_tmpdir("TEST_TMPDIR", row.test_tmpdir);
        EXPECT_EQ(runner::kit::temp_root(), row.root);
        EXPECT_EQ(runner::kit::sandbox_parent(), row.sandbox_parent);
    }
}
// Windows' own choice of the root: TMP, else TEMP, else the user's profile.
TEST_F(KitTest, RootsComeFromWindowsEnvironment) {
    if (!on_windows) GTEST_SKIP() << "Windows' own choice of the root";
    const fs::path start = fs::current_path();
    const std::string dir = runner::kit::path_text(work());
    const std::string engine = runner::kit::path_text(work() / "engine");
    const std::string other = runner::kit::path_text(work() / "other");
    const std::optional<std::string> profile = runner::kit::environment("USERPROFILE");
    // An ASSERT, because the first row dereferences the optional. The profile is the expected root
    // when neither TMP nor TEMP is set.
    ASSERT_TRUE(profile.has_value());
    // The row "TMP" sets TEMP to another directory as well, to show that TMP is preferred.
    // TEST_TMPDIR again changes the sandboxes' parent alone. The non-ASCII path is expected from a
    // wide literal, because a narrow one would be read in the code page.
    const struct {
        const char* what;
        std::optional<std::string> tmp;
        std::optional<std::string> temp;
        std::optional<std::string> test_tmpdir;
        fs::path root;
        fs::path sandbox_parent;
    } rows[] = {
        {"neither", std::nullopt, std::nullopt, std::nullopt, *profile, *profile},
        {"TMP", dir, other, std::nullopt, work(), work()},
        {"TEMP", std::nullopt, other, std::nullopt, work() / "other", work() / "other"},
        {"a relative TMP", "relative\\dir", std::nullopt, std::nullopt, start / "relative\\dir",
         start / "relative\\dir"},
        {"the engine's", dir, std::nullopt, engine, work(), work() / "engine"},
        // UTF-8 in the variable, UTF-16 in the path: never the code page.
        {"the engine's, not ASCII", dir, std::nullopt, engine + "\\T\xc3\xabst", work(), work() / L"engine\\T\u00ebst"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const ScopedEnv tmp("TMP", row.tmp);
        const ScopedEnv temp("TEMP", row.temp);
        const ScopedEnv test_tmpdir("TEST_TMPDIR", row.test_tmpdir);
        EXPECT_EQ(runner::kit::temp_root(), row.root);
        EXPECT_EQ(runner::kit::sandbox_parent(), row.sandbox_parent);
    }
}

// --- running a tool --------------------------------------------------------------

// The system's command interpreter runs the scripts: the POSIX shell, or
// cmd.exe on Windows, found in the system's directory.
const std::string interpreter = on_windows ? "cmd" : "/bin/sh";
// The option that makes the interpreter take its next argument as a script instead of as the name
// of a file.
const std::string run_script = on_windows ? "/c" : "-c";
// What the interpreter's `echo` ends a line with. Output is compared byte for byte, so the
// expected texts have to be built with it.
const std::string line_end = on_windows ? "\r\n" : "\n";

// The script stays one argument, whatever spaces or quotes it holds, and the interpreter alone
// splits it. The other fields keep their defaults; a test that needs input, variables, a directory
// or a time limit sets them on the result.
runner::kit::ToolCommand shell(std::string script) {
    runner::kit::ToolCommand command;
    command.program = interpreter;
    command.args = {run_script, std::move(script)};
    return command;
}

// Built from the iterators and not from a C string, so that a NUL byte in the output does not end
// the text.
std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST_F(KitTest, ToolRunGivesStatusAndBothStreams) {
    using namespace std::string_view_literals;
    // The outputs are string views because one of them holds a NUL: "out\0put"sv has 7 characters,
    // while a plain C string would end after "out". In these rows a tool has either an exit code
    // or a signal, and the other one stays empty.
    struct Row {
        const char* script;
        std::optional<std::int32_t> exit_code;
        std::optional<int> signal;
        std::string_view out;
        std::string_view err;
    };
    // The doubled backslash hands `\000` to the shell's own printf, which writes the NUL byte.
    // `kill -TERM $$` makes the shell end itself by a signal, so that row expects no exit code,
    // and what it wrote before must still be there.
    const std::vector<Row> posix_rows = {
        {"printf 'out\\000put'; printf err >&2; exit 3", 3, std::nullopt, "out\0put"sv, "err"},
        {"cat; echo done", 0, std::nullopt, "done\n", ""},  // no input: standard input ends at once
        {"echo before >&2; kill -TERM $$", std::nullopt, SIGTERM, "", "before\n"},
        {"exit 255", 255, std::nullopt, "", ""},
    };
    // No space stands before `&`, because cmd's `echo` would print it as part of the text.
    const std::vector<Row> windows_rows = {
        {"echo out& echo err>&2& exit /b 3", 3, std::nullopt, "out\r\n", "err\r\n"},
        {"findstr x& echo done", 0, std::nullopt, "done\r\n", ""},  // no input: standard input ends at once
        {"exit /b 255", 255, std::nullopt, "", ""},
        // A status beyond eight bits, as a crash leaves (0xC0000005), is kept
        // whole; Windows ends no process by a signal.
        {"exit /b -1073741819", -1073741819, std::nullopt, "", ""},
    };
    // Both vectors have the same type and are named objects, so the conditional refers to one of
    // them and copies nothing.
    for (const Row& row : on_windows ? windows_rows : posix_rows) {
        SCOPED_TRACE(row.script);
        const auto ran = runner::kit::run_tool(shell(row.script));
        // The result is dereferenced from here on, so a tool that could not be run has to end the
        // test with the error's text.
        ASSERT_TRUE(ran.has_value()) << ran.error().message();
        EXPECT_EQ(ran->exit_code, row.exit_code);
        EXPECT_EQ(ran->signal, row.signal);
        EXPECT_FALSE(ran->timed_out);
        EXPECT_EQ(text(ran->out), row.out);
        EXPECT_EQ(text(ran->err), row.err);
    }
}

// The command's input reaches the tool's standard input, which then ends.
TEST_F(KitTest, ToolRunWritesItsInput) {
    // The word "done" is written after the reader has seen the end of its input. If the runner
    // left standard input open, the script would wait and never get to the `echo`.
    auto command = shell(on_windows ? "more& echo done" : "cat; echo done");
    command.input = "x" + line_end;
    const auto ran = runner::kit::run_tool(command);
    ASSERT_TRUE(ran.has_value()) << ran.error().message();
    EXPECT_EQ(ran->exit_code, 0);
    EXPECT_EQ(text(ran->out), "x" + line_end + "done" + line_end);
}

TEST_F(KitTest, ToolRunSetsVariablesAndDirectoryOnTheChildAlone) {
    // Three cases are told apart: a variable the child inherits untouched, one that is set here
    // and replaced for the child, and KIT_TEST_NEW, which exists for the child alone.
    const ScopedEnv inherited("KIT_TEST_INHERITED", "inherited");
    const ScopedEnv replaced("KIT_TEST_REPLACED", "old");
    const fs::path start = fs::current_path();
    auto command = shell(
        on_windows ? "echo %KIT_TEST_INHERITED%,%KIT_TEST_REPLACED%,%KIT_TEST_NEW%& cd>&2"
                   : R"(printf '%s|%s|%s' "$KIT_TEST_INHERITED" "$KIT_TEST_REPLACED" "$KIT_TEST_NEW"; pwd -P >&2)");
    const std::string expected_out = on_windows ? "inherited,new,new\r\n" : "inherited|new|new";
    // `pwd -P` prints the directory with symbolic links resolved, so the expected path has to be
    // canonical too; the temporary directory may itself lie behind a link. cmd's `cd` prints the
    // directory as it was set.
    const std::string expected_dir = runner::kit::path_text(on_windows ? work() : fs::canonical(work()));
    // KIT_TEST_REPLACED is given twice on purpose: the later entry wins, so the child sees "new"
    // and neither "first" nor the inherited "old".
    command.env = {{"KIT_TEST_REPLACED", "first"}, {"KIT_TEST_NEW", "new"}, {"KIT_TEST_REPLACED", "new"}};
    command.working_dir = work();

    const auto ran = runner::kit::run_tool(command);
    ASSERT_TRUE(ran.has_value()) << ran.error().message();
    EXPECT_EQ(text(ran->out), expected_out);
    EXPECT_EQ(text(ran->err), expected_dir + line_end);
    // The test's own process must be unchanged after the run: the new variable is absent, the
    // replaced one still reads "old", and the current directory is the one noted at the start.
    EXPECT_EQ(std::getenv("KIT_TEST_NEW"), nullptr);
    EXPECT_STREQ(std::getenv("KIT_TEST_REPLACED"), "old");
    EXPECT_EQ(fs::current_path(), start);
}

TEST_F(KitTest, ToolRunEndsAtItsTimeLimitWithWhatWasWritten) {
    // `exec` puts `sleep` in the shell's place, so one process is left to end. On Windows `ping`
    // runs as a child of cmd, and both have to go for the run to end early.
    auto command = shell(on_windows ? "echo started& ping -n 30 127.0.0.1 >nul" : "echo started; exec sleep 30");
    command.time_limit = std::chrono::milliseconds(200);
    const auto begin = std::chrono::steady_clock::now();
    const auto ran = runner::kit::run_tool(command);
    const auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_TRUE(ran.has_value()) << ran.error().message();
    EXPECT_TRUE(ran->timed_out);
    // A run stopped by its limit reports no exit code, so a caller has to look at `timed_out`
    // before it reads one. The output written before the limit is kept.
    EXPECT_EQ(ran->exit_code, std::nullopt);
    EXPECT_EQ(text(ran->out), "started" + line_end);
    // The bound sits between the limit of 200 milliseconds and the roughly 30 seconds the script
    // would take by itself: wide enough for a slow machine, yet failing if the runner waited for
    // the tool.
    EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(KitTest, ToolThatCannotStartIsAnError) {
    runner::kit::ToolCommand command;
    command.program = runner::kit::path_text(work() / "no-such-tool");
    const auto missing = runner::kit::run_tool(command);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

    // The program is now one that exists, so the same error can come from the missing working
    // directory alone.
    command.program = interpreter;
    command.working_dir = work() / "no-such-dir";
    const auto nowhere = runner::kit::run_tool(command);
    ASSERT_FALSE(nowhere.has_value());
    EXPECT_EQ(nowhere.error(), std::errc::no_such_file_or_directory);
}

// --- files -----------------------------------------------------------------------

TEST_F(KitTest, FilesAreWrittenAndReadWhole) {
    const fs::path file = work() / "file";
    // The length is given because the text holds a NUL, where the constructor would otherwise
    // stop: `a`, NUL, `b`, 0xFF and a line feed are 5 bytes. They would also show a conversion of
    // line ends or of the encoding.
    const std::string bytes("a\0b\xff\n", 5);
    // Written first and longer than what follows, so that a second write that did not truncate the
    // file would leave the end of this text behind.
    ASSERT_TRUE(runner::kit::write_file(file, "longer content to be truncated").has_value());
    ASSERT_TRUE(runner::kit::write_file(file, bytes).has_value());
    const auto read = runner::kit::read_file(file);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, bytes);

    const auto missing = runner::kit::read_file(work() / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
    // `write_file` does not make a missing parent folder; it reports the error instead.
    const auto unwritable = runner::kit::write_file(work() / "missing" / "file", "x");
    ASSERT_FALSE(unwritable.has_value());
    EXPECT_EQ(unwritable.error(), std::errc::no_such_file_or_directory);
}

TEST_F(KitTest, NewFileIsNeverAnExistingOne) {
    const fs::path fresh = work() / "fresh";
    ASSERT_TRUE(runner::kit::write_new_file(fresh, "first").has_value());
    if (!on_windows) {  // Windows has no mode bits for a file
        EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }

    // The refusal must come before anything is written: the file has to keep "first", which the
    // read below checks.
    const auto again = runner::kit::write_new_file(fresh, "second");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), std::errc::file_exists);
    EXPECT_EQ(runner::kit::read_file(fresh).value(), "first");

    if (!on_windows) {  // a symbolic link needs a privilege on Windows
        // Not even through a link that points nowhere yet.
        const fs::path link = work() / "link";
        // The target does not exist, so a check for an existing file that follows links would find
        // nothing, and the write would create `target` through the link. The link itself must
        // count as the existing file.
        fs::create_symlink(work() / "target", link);
        const auto through_link = runner::kit::write_new_file(link, "x");
        ASSERT_FALSE(through_link.has_value());
        EXPECT_EQ(through_link.error(), std::errc::file_exists);
        EXPECT_FALSE(fs::exists(work() / "target"));
    }
}

// --- the build engine's outputs ----------------------------------------------------

TEST_F(KitTest, CopyToEngineOutputsDoesNothingWithoutADirectory) {
    const TempDir sandbox = make_dir(work(), "sandbox.");
    ASSERT_TRUE(runner::kit::write_file(sandbox.path() / "file", "kept bytes").has_value());
    const fs::path outputs = work() / "outputs";  // made by a copy
    const ScopedEnv unset("TEST_UNDECLARED_OUTPUTS_DIR", std::nullopt);
    const CapturedCerr err;
    EXPECT_EQ(runner::kit::copy_to_engine_outputs(sandbox.path()), std::nullopt);
    EXPECT_EQ(err.text(), "");
    // An empty value is treated like an unset variable: nothing is copied and no note is written.
    // This setting lies inside the one above, and the two are undone in reverse order.
    const ScopedEnv empty("TEST_UNDECLARED_OUTPUTS_DIR", "");
    EXPECT_EQ(runner::kit::copy_to_engine_outputs(sandbox.path()), std::nullopt);
    EXPECT_EQ(err.text(), "");
    EXPECT_FALSE(fs::exists(outputs));
}

// --- text forms ----------------------------------------------------------------------

TEST(KitText, PathsAndTextShowWhatWouldActOnATerminal) {
    EXPECT_EQ(runner::kit::shown_path("/tmp/.tmpAb12Cd"), "/tmp/.tmpAb12Cd");
    if (!on_windows) {  // a Windows path holds UTF-16, and a narrow one is in the system's code page
        // The literal is split because a hexadecimal escape takes in every hex digit after it: the
        // `a` would otherwise become part of `\xAD`.
        const std::string accented =
            "/home/Jos\xC3\xA9 Garc\xC3\xAD"
            "a/it's";
        // Accented letters, a space and an apostrophe do not by themselves cause quoting. The path
        // turns into a quoted shell word once it holds a control character or a byte that is not
        // UTF-8, as in the next cases.
        EXPECT_EQ(runner::kit::shown_path(accented), accented);
        EXPECT_EQ(runner::kit::shown_path("/tmp/\xFF/.tmpAb12Cd"), "'/tmp/'\"$(printf '\\377')\"'/.tmpAb12Cd'");
    }
    // Byte 0x1B is 033 in octal, the form the shell's `printf` reads, so the shown word still
    // names the same file when pasted into a shell.
    EXPECT_EQ(runner::kit::shown_path("/tmp/\x1b[2J/x"), "'/tmp/'\"$(printf '\\033')\"'[2J/x'");
    EXPECT_EQ(runner::kit::visible_controls("ok\n\tstill ok"), "ok\n\tstill ok");
    // A control character is shown by its code point and not by its bytes: the two bytes C2 9B are
    // the one character U+009B. The carriage return has a short form of its own, while line feeds
    // and tabs stay as they are.
    EXPECT_EQ(runner::kit::visible_controls("\x1b"
                                            "c\xC2\x9B"
                                            "2J\r"),
              "\\u{1b}c\\u{9b}2J\\r");
    std::string message = "got: ";
    // BEL is added behind the text already there, which is left alone. The number in braces has no
    // leading zeros.
    runner::kit::append_visible_controls(message, "\x07");
    EXPECT_EQ(message, "got: \\u{7}");
}

// A stream's notes show its text decoded and cut at a character within the
// limit, and say how much more there was, also when only its first bytes
// were recorded.
TEST(KitText, StreamNotesAreBoundedAtACharacter) {
    // `size` is the length of the whole stream and `recorded` the bytes that were kept of it. In
    // "cut inside a character" a limit of 5 falls within the three bytes of the last character, so
    // the cut moves back to 3, and 7 - 3 leaves 4 more bytes. In "recorded in part" the limit cuts
    // nothing, and 10 - 3 leaves 7. Bytes are counted before decoding, so a replaced byte still
    // counts as one.
    const struct {
        const char* what;
        std::string_view recorded;
        std::size_t size;
        std::size_t limit;
        std::string_view notes;
    } rows[] = {
        {"empty", "", 0, 10, "note: its standard output is empty\n"},
        {"whole", "ok\n", 3, 10, "note: its standard output, 3 bytes:\nok\n"},
        {"no line end", "ok", 2, 10, "note: its standard output, 2 bytes, with no line end at the end:\nok\n"},
        {"not UTF-8", "a\xFF\n", 3, 10, "note: its standard output, 3 bytes:\na\xEF\xBF\xBD\n"},
        {"cut inside a character", "abc\xE2\x82\xAC", 7, 5,
         "note: its standard output, 7 bytes, the first 3:\nabc\nnote: ... and 4 more bytes of its standard output\n"},
        {"recorded in part", "abc", 10, 100,
         "note: its standard output, 10 bytes, the first 3:\nabc\nnote: ... and 7 more bytes of its standard output\n"},
        {"a limit of 0", "abc", 3, 0,
         "note: its standard output, 3 bytes, the first 0:\n\nnote: ... and 3 more bytes of its standard output\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(runner::kit::stream_notes("standard output", row.recorded, row.size, row.limit), row.notes);
    }
}

// --- settings ------------------------------------------------------------------------

// Paths from text and back, and what the notes of a failure say in each
// system's words.
TEST_F(KitTest, TextOfPathsAndCommandsIsEachSystems) {
    const std::string text = "T\xc3\xabst/k\xc3\xafvo";
    if (on_windows) {
        EXPECT_EQ(runner::kit::path_from_text(text).wstring(), L"T\u00ebst/k\u00efvo");
    } else {
        EXPECT_EQ(runner::kit::path_from_text(text).string(), text);
    }
    EXPECT_EQ(runner::kit::tool_group_name(), on_windows ? "job object" : "process group");
    // On POSIX no exit code says more than its number.
    const std::vector<std::pair<std::int32_t, std::string_view>> meanings = {
        {-1073741819, "0xC0000005, STATUS_ACCESS_VIOLATION"},
        {-1073741571, "0xC00000FD, STATUS_STACK_OVERFLOW"},
        {-1073741510, "0xC000013A, STATUS_CONTROL_C_EXIT"},
        {-1073741676, "0xC0000094, STATUS_INTEGER_DIVIDE_BY_ZERO"},
        {-1073741795, "0xC000001D, STATUS_ILLEGAL_INSTRUCTION"},
        {-1073740940, "0xC0000374, STATUS_HEAP_CORRUPTION"},
        {-1073740791, "0xC0000409, STATUS_STACK_BUFFER_OVERRUN"},
        {-1073741515, "0xC0000135, STATUS_DLL_NOT_FOUND"},
        {-2147483645, "0x80000003, STATUS_BREAKPOINT"},
        {-1073741823, "0xC0000001"},  // no name: hexadecimal alone
        {-5, "0xFFFFFFFB"},
        {0, ""},
        {3, ""},
    };
    for (const auto& [code, meaning] : meanings) {
        // A negative code is shown as the same 32 bits unsigned: -5 becomes 0xFFFFFFFB. Codes like
        // 0 and 3 have no meaning beyond the number and give an empty text.
        EXPECT_EQ(runner::kit::exit_code_meaning(code), on_windows ? meaning : "") << code;
    }
    // The way to a path and back must give the same bytes, also on Windows, where the path holds
    // UTF-16 in between.
    EXPECT_EQ(runner::kit::path_text(runner::kit::path_from_text(text)), text);

    // The same line on every system: cmd.exe is what it is for.
    runner::kit::ToolCommand command;
    command.program = "C:\\Program Files\\kivo.exe";
    // A quote escaped for the C runtime still toggles cmd's quoting: after
    // the last argument cmd takes the rest as quoted, where | is plain.
    command.args = {"live", "a&b", "say \"hi\"", "50%", "(^)", "x\"|y"};
    // In the expected line the quotes enclose the whole assignment, name included, so that the
    // space and the parentheses of the value are plain text to cmd.
    command.env = {{"HOME", "C:\\T\xc3\xabmp\\h (1)"}};
    command.working_dir = runner::kit::path_from_text("C:\\w&x");
    // The parts are joined by `&&`, so the tool starts if the directory and the variable could be
    // set. Outside quotes a special character gets a caret: `(^)` becomes `^(^^^)`. In the last
    // argument the opening quote starts cmd's quoting and the escaped one ends it, so the `|`
    // after it needs a caret too. The raw strings have a delimiter because the text itself holds
    // `)"`.
    EXPECT_EQ(runner::kit::cmd_command_line(command),
              R"line(cd /d "C:\w&x" && set "HOME=C:\T)line"
              "\xc3\xab"
              R"line(mp\h (1)" && "C:\Program Files\kivo.exe" live a^&b "say \"hi\"" 50^% ^(^^^) "x\"^|y")line");
}

TEST_F(KitTest, SettingsAreReadFromTheEnvironment) {
    // A variable that is set switches the setting on unless its value is "0"; even the empty text
    // does. The same rows serve for both settings.
    const struct {
        std::optional<std::string> value;
        bool keep;
    } keep_rows[] = {
        {std::nullopt, false}, {"0", false}, {"1", true}, {"yes", true}, {"", true},
    };
    for (const auto& row : keep_rows) {
        SCOPED_TRACE(row.value.value_or("<unset>"));
        if (on_windows && row.value == "")
            continue;  // the C runtime of Windows cannot set a variable to the empty text
        const ScopedEnv keep("KIVO_TEST_KEEP_SANDBOX", row.value);
        EXPECT_EQ(runner::kit::keep_sandbox(), row.keep);
        const ScopedEnv explain("KIVO_TEST_EXPLAIN", row.value);
        EXPECT_EQ(runner::kit::explain(), row.keep);
    }
    // Each system's own signals: kit_posix_test.cpp, kit_windows_test.cpp.
    EXPECT_EQ(runner::kit::signal_name(0), "signal 0");

    if (!on_windows) {  // Windows keeps its variables as UTF-16 text
        const ScopedEnv not_text("KIVO_BINARY", "/opt/k\xFFvo");
        // `environment` gives text or nothing, so a value that is not UTF-8 looks like an unset
        // variable. `environment_bytes` returns it unchanged, which lets a caller tell the two
        // apart.
        EXPECT_EQ(runner::kit::environment("KIVO_BINARY"), std::nullopt);
        EXPECT_EQ(runner::kit::environment_bytes("KIVO_BINARY"), "/opt/k\xFFvo");
    }
    {
        const ScopedEnv unset("KIVO_BINARY", std::nullopt);
        EXPECT_EQ(runner::kit::environment_bytes("KIVO_BINARY"), std::nullopt);
    }

    EXPECT_EQ(runner::kit::tool_timeout_name(), "KIVO_TEST_TOOL_TIMEOUT");
    {
        const ScopedEnv unset("KIVO_TEST_TOOL_TIMEOUT", std::nullopt);
        // `value()` unwraps the success, and what is inside is an optional: no variable means no
        // time limit and is not an error.
        EXPECT_EQ(runner::kit::tool_timeout().value(), std::nullopt);
    }
    {
        const ScopedEnv seven("KIVO_TEST_TOOL_TIMEOUT", "7");
        EXPECT_EQ(runner::kit::tool_timeout().value(), std::chrono::seconds(7));
    }
    {
        const ScopedEnv zero("KIVO_TEST_TOOL_TIMEOUT", "0");
        const auto limit = runner::kit::tool_timeout();
        // Zero is refused with a message and not taken as "no limit", so the result here is the
        // error, unlike the unset case above.
        ASSERT_FALSE(limit.has_value());
        EXPECT_EQ(limit.error().message, "KIVO_TEST_TOOL_TIMEOUT is `0`, should be a positive number of seconds.");
    }

    // Either file for CI servers is worth notes for.
    const struct {
        std::optional<std::string> junit;
        std::optional<std::string> engine;
        bool requested;
    } junit_rows[] = {{std::nullopt, std::nullopt, false},
                      {"live.xml", std::nullopt, true},
                      {std::nullopt, "test.xml", true},
                      {std::nullopt, "", false}};
    for (const auto& row : junit_rows) {
        SCOPED_TRACE(row.junit.value_or("<unset>") + " " + row.engine.value_or("<unset>"));
        const ScopedEnv junit("KIVO_TEST_JUNIT", row.junit);
        const ScopedEnv engine("XML_OUTPUT_FILE", row.engine);
        EXPECT_EQ(runner::kit::junit_file_requested(), row.requested);
    }

    // The three settings of KIT_TEST_VALUE in this part lie on top of one another until the test
    // ends, and each check sees the latest: text, then bytes that are not text, then no variable.
    const ScopedEnv text("KIT_TEST_VALUE", "text");
    EXPECT_EQ(runner::kit::environment("KIT_TEST_VALUE"), "text");
    // Windows holds UTF-16: a lone surrogate is what cannot be text there.
    const ScopedEnv bytes("KIT_TEST_VALUE", on_windows ? "not \xed\xa0\x80 UTF-16" : "not \xff UTF-8");
    EXPECT_EQ(runner::kit::environment("KIT_TEST_VALUE"), std::nullopt);
    const ScopedEnv unset("KIT_TEST_VALUE", std::nullopt);
    EXPECT_EQ(runner::kit::environment("KIT_TEST_VALUE"), std::nullopt);
}

}  // namespace
