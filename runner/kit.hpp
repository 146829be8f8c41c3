#pragma once

// The kit: what a suite of tests that run a command-line tool needs besides
// the checks. Temporary directories that delete themselves, one run of a tool
// with both output streams captured, whole-file reads and writes, the
// settings a suite reads, the build engine's place for a failing test's
// leftovers, and a few text forms for messages.
//
// Everything here may be called from any test thread at once: no function
// keeps state between calls but for the notes a test sets aside for its own
// failure, which stay with its thread, and the lines about the expectation
// files it rewrote, which the runner takes after the run; the environment
// is only read.
// Errors come back as values (Expected); nothing here fails the calling test
// itself.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "runner/base/diagnostic.hpp"
#include "runner/base/expected.hpp"
#include "runner/platform/child_command.hpp"
#include "runner/platform/file.hpp"
#include "runner/platform/temp_dir.hpp"

namespace runner::kit {

// ---------------------------------------------------------------------------
// Temporary directories

// TMPDIR when it is set and not empty, else /tmp; a relative TMPDIR is taken
// from the current directory and returned absolute. On Windows the system's
// temporary directory (TMP, else TEMP, else USERPROFILE), absolute too.
std::filesystem::path temp_root();

// Where a test makes its sandboxes: the test's private temporary directory
// when a build engine names one (TEST_TMPDIR, set and not empty), else
// temp_root(). The runner tries it before any test runs, so that a bad one
// stops the run at once.
std::filesystem::path sandbox_parent();

// Owns one new directory and deletes it, with everything in it, when
// dropped; errors of that deletion are ignored. A directory still owned when
// the process ends by a stop signal is deleted then too. Move-only; a
// moved-from TempDir owns nothing and its path is empty. The platform's own
// (runner/platform/temp_dir.hpp), which says how it is made and deleted.
using TempDir = platform::TempDir;

// ---------------------------------------------------------------------------
// Running a tool

// A tool to run and how (runner/platform/child_command.hpp): the program,
// searched in PATH when it holds no slash; its arguments, passed as they
// are, never through a shell; variables set over the inherited environment
// for the child alone, in order, and names removed from it (the suite's own
// environment is never changed, so tests running at once never see one
// another's settings); the working directory, the suite's when unset; the
// bytes written to its standard input, which is then closed (at its end at
// once when there are none); and how long it may run, no limit when unset.
using ToolCommand = platform::ChildCommand;

// What a tool run gave: the exit status, or nullopt when a signal ended the
// tool; that signal; whether the time limit passed first (the tool's process
// group was then ended, and the streams hold what it wrote until then); and
// everything it wrote to each stream, in order (runner::Bytes).
using ToolOutput = platform::ChildOutput;

// Runs `command` to completion in a process group of its own, with its
// input (none: standard input is at its end at once) and both output
// streams captured, read at the same time so that a tool writing much to
// both never blocks.
// Once the tool has exited, anything it left running that still holds its
// output open gets half a second before the process group is ended. Blocks
// the calling thread until then. The error is the one that kept the tool
// from starting or from being waited for, or operation_canceled when the run
// is stopping (run_stopping()): the tool's process group was then ended, or
// the tool never started.
Expected<ToolOutput, std::error_code> run_tool(const ToolCommand& command);

// What a tool run is ended as, with everything the tool started, in
// messages: "process group" on POSIX, "job object" on Windows.
std::string_view tool_group_name();

// What `code`, a tool's exit code, says beyond its number on this system:
// on Windows a negative code is a status, mostly an exception that ended
// the tool, given in hexadecimal with the name of the common ones
// ("0xC0000005, STATUS_ACCESS_VIOLATION"). Empty for any other code, and on
// POSIX.
std::string exit_code_meaning(std::int32_t code);

// Whether the whole run is stopping (an interrupt, or fail-fast with tests
// still running): tool runs are being ended, and a test that fails now only
// fails because of that.
bool run_stopping();

// ---------------------------------------------------------------------------
// Files

// Every byte of the file at `path`.
Expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Creates or truncates `path` and writes `bytes` to it; the error of any
// step, the final flush included.
Expected<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view bytes);

// The same for a file that must not exist yet, not even as a symbolic link
// (file_exists otherwise), created readable by its owner only.
Expected<void, std::error_code> write_new_file(const std::filesystem::path& path, std::string_view bytes);

// What one look at a path tells without opening or reading it: whether
// something is there, what it is, and for a regular file or a directory its
// modification time (in the system's own unit) and size. Two looks at a
// path that nothing changed in between are equal. One system call; on POSIX
// a symbolic link is followed to what it names, and a path that cannot be
// looked at counts as missing.
using PathStamp = platform::PathStamp;
using platform::stamp_of;
// stamp_of, by its older name.
inline PathStamp path_stamp(const std::filesystem::path& path) noexcept { return platform::stamp_of(path); }

// ---------------------------------------------------------------------------
// Updating expectation files

// KIVO_TEST_UPDATE_GOLDEN, set to anything but "0": a test whose result
// differs from an expectation kept in a file rewrites the file from the
// result (update_expectation_file) and passes that check. The runner has
// refused such a run before any test unless the directory test_main names
// for them can be written.
bool update_expectations();

// Replaces the file at `path` with `bytes`, whole or not at all (a new file
// renamed over it, keeping the old one's permissions), and notes `change`,
// a short line naming the file and saying from what to what, which the
// runner writes to standard error after the run's report. For a file that
// differs from `bytes`: one that already holds them is left untouched by
// not calling this.
Expected<void, std::error_code> update_expectation_file(const std::filesystem::path& path, std::string_view bytes,
                                                        std::string change);

// ---------------------------------------------------------------------------
// The build engine's outputs

// When a build engine names a directory for a test's extra outputs
// (TEST_UNDECLARED_OUTPUTS_DIR, set and not empty), copies the directory
// `dir` into it, as a folder named after the current test, or
// "<name>.1", "<name>.2", ... when that name is taken; the engine keeps it
// with the test's results. The copy follows no symbolic link in the
// engine's directory, keeps the holes of sparse files, and leaves out FIFOs,
// sockets, devices, directories nested too deep and any file whose data
// would take it over 64 MiB. Each of those, a name that was taken, and an
// error that stopped the copy is noted on standard error (the test's
// captured output) as a line "note: ...". Does nothing when no directory is
// named; stops early when the run is stopping. Returns the copy's folder,
// beside which further files of the test can go, or nullopt when nothing
// was copied.
std::optional<std::filesystem::path> copy_to_engine_outputs(const std::filesystem::path& dir);

// ---------------------------------------------------------------------------
// The current test and the settings a suite reads

// The name of the test that the calling thread runs, as reports show it.
std::string current_test_name();

// Whether the run writes the JUnit file for CI servers (KIVO_TEST_JUNIT, or
// a build engine's XML_OUTPUT_FILE), whose failures always carry the notes
// of add_failure_notes, so that a suite can spare itself notes no one reads.
bool junit_file_requested();

// The environment variable `name`: its value when it is set and valid UTF-8,
// else nullopt.
std::optional<std::string> environment(std::string_view name);
// The same, set but not valid UTF-8 included: its bytes as the system gives
// them (environment() takes such a value for unset).
std::optional<std::string> environment_bytes(std::string_view name);
// The environment variables that may name the user's home directory to the
// system's tools: HOME, and on Windows USERPROFILE as well (listed first).
std::vector<std::string_view> home_variable_names();

// Writes `text` to the process's standard error at once, in one write,
// never into the calling test's captured output: for what concerns the
// whole run rather than the test that finds it.
void write_to_stderr(std::string_view text);

// KIVO_TEST_KEEP_SANDBOX, set to anything but "0": a failing test keeps its
// sandbox and says where it is.
bool keep_sandbox();

// KIVO_TEST_EXPLAIN, set to anything but "0": a failing test's failure
// notes (add_failure_notes) are printed in its output, after its failure
// report.
bool explain();

// Hands the runner `notes` that explain the calling test's failure beyond
// its message: lines of text, each starting "note: " by convention. Control
// characters in them but line feed and tab are written out
// (visible_controls), so that text a tool printed never acts on the
// terminal that shows the notes. Once the
// test has ended, failed, the runner prints them into the test's output,
// after the failure report, when explain() is on; a run that withheld some
// ends with a line on standard error naming the setting. The runner keeps
// them with the test's result either way, for reports that show them
// whatever the setting. Notes of a test that passes are dropped. Call it on
// the test's thread, before the test ends: in a check that is about to fail,
// or in a destructor that runs while the failure unwinds.
void add_failure_notes(std::string_view notes);

// KIVO_TEST_TOOL_TIMEOUT: the whole seconds one run of the tool may take,
// nullopt when unset. The error is the message about a malformed value (the
// runner rejects one before any test runs).
Expected<std::optional<std::chrono::seconds>, Diagnostic> tool_timeout();
// The name of that setting, for messages about a run it ended.
std::string_view tool_timeout_name();

// ---------------------------------------------------------------------------
// Text

// `word` as one word of a POSIX shell command line, as valid UTF-8 text that
// the shell turns back into exactly the bytes of `word`: between single
// quotes, each single quote written as '\'' and each run of bytes that are not
// UTF-8 as octal escapes in a quoted command substitution.
std::string shell_quoted(std::string_view word);

// `text` with every control character but line feed and tab written out so
// that it shows instead of acting on a terminal: carriage return as \r, NUL
// as \0, the other C0 controls, DEL and the C1 controls (U+0080 to U+009F)
// as \u{1b}, \u{7f}, \u{9b}, the forms of the checks' quoted texts. Text
// without them, backslashes included, comes back unchanged. For a tool's
// text in a message or a note; `text` is UTF-8 (utf8_lossy decodes bytes).
std::string visible_controls(std::string_view text);
// Appends visible_controls(text) to `out`, growing it at most once.
void append_visible_controls(std::string& out, std::string_view text);

// `path` as text that can be read and used: path_text(path) when that is
// UTF-8 without control characters, as nearly every path is; else the path
// as one word of a POSIX shell (shell_quoted), which names exactly its
// bytes and shows each control character and byte that is not UTF-8.
std::string shown_path(const std::filesystem::path& path);

// `command` as one line to paste at the prompt of Windows' cmd.exe: "cd /d"
// to its directory (the current one when it names none), `set "NAME=VALUE"`
// for each variable, and the program with its arguments quoted as the
// Microsoft C runtime splits them. Every character that cmd takes for its
// own outside double quotes (& | < > ( ) ^ %) is escaped with ^; a % inside
// quotes cannot be, and is expanded by cmd where it starts a %NAME% of a
// variable that is set.
std::string cmd_command_line(const ToolCommand& command);

// The name of signal `signal` as a shell's kill -l gives it with its "SIG"
// ("SIGSEGV"), or "signal <n>" for one this system does not name.
std::string signal_name(int signal);

// `path` as text: on POSIX the path's own bytes, on Windows its UTF-16
// name in UTF-8.
std::string path_text(const std::filesystem::path& path);

// The path that `text` names: on POSIX its bytes, on Windows the text read
// as UTF-8 (never in the system's code page).
std::filesystem::path path_from_text(std::string_view text);

// Whether `bytes` are well-formed UTF-8.
bool is_well_formed_utf8(std::string_view bytes);

// `bytes` decoded as UTF-8, each maximal ill-formed sequence replaced by
// U+FFFD; well-formed input comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

// `text` cut to at most `budget` bytes without splitting a UTF-8 sequence:
// `text` itself when it fits, else the prefix moved back past every
// continuation byte at the cut (to the empty text, for a budget of 0 or a
// text of continuation bytes alone).
std::string_view utf8_cut(std::string_view text, std::size_t budget);

// A unified diff, by lines, of `expected` (labelled `expected_label`) to
// `actual` (labelled `actual_label`), with three lines of context, at most
// `limit` bytes of it and then a line saying how much more there was. Each
// line is decoded (utf8_lossy) with its control characters written out
// (visible_controls). Empty when the two are equal.
std::string unified_diff(std::string_view expected, std::string_view actual, std::string_view expected_label,
                         std::string_view actual_label, std::size_t limit);

// How many lines the unified diff of `before` to `after` adds and removes.
struct DiffLineCounts {
    std::size_t added = 0;
    std::size_t removed = 0;
};
DiffLineCounts diff_line_counts(std::string_view before, std::string_view after);

// Failure notes showing one output stream of a tool, `name` ("standard
// output"), of which `recorded` holds the first bytes of `size`:
// "note: its <name> is empty" for none; else "note: its <name>, <size>
// bytes:" and the text, decoded (utf8_lossy), with ", with no line end at
// the end" where it has none; or, when more than `limit` bytes were written
// or fewer were recorded, ", the first <n>:" with the text cut at a
// character within `limit` (utf8_cut) and a last note
// "note: ... and <m> more bytes of its <name>". The text always ends the
// line it is on.
std::string stream_notes(std::string_view name, std::string_view recorded, std::size_t size, std::size_t limit);

// `time` in UTC as "%Y-%m-%dT%H:%M:%SZ", the fraction of a second dropped
// (rounded towards the past, also before 1970).
std::string utc_timestamp(std::chrono::system_clock::time_point time);

}  // namespace runner::kit
