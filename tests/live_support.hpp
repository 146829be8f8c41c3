#pragma once

// What the live suite's cases stand on: the tool's location and the command
// that runs it, the sandbox home each case gives it, the golden expectation
// store, the agent registry fixture, and reading the picker's JSON answer.
//
// Every helper that can fail the case takes the caller's source location and
// hands it to its checks, so a failure is reported at the line of the case
// that called the helper, not in here.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "exit_code_text.hpp"
#include "runner/check.hpp"
#include "runner/kit.hpp"
#include "runner/kit_json.hpp"

namespace live_suite {

namespace fs = std::filesystem;
using nlohmann::json;
using runner::Bytes;

// ---------------------------------------------------------------------------
// Stream text

// A stream's bytes read as UTF-8 text, with U+FFFD for each ill-formed
// sequence: a view of the bytes themselves when they are well-formed, as a
// tool's output nearly always is, else a decoded copy. A view of an output
// that can be large costs nothing; the bytes must outlive it.
class StreamText {
public:
    explicit StreamText(const Bytes& bytes);

    std::string_view view() const { return decoded_ ? std::string_view(*decoded_) : bytes_; }
    operator std::string_view() const { return view(); }

    // A message ending in the text, made in one piece of the exact size,
    // with the text's control characters written out (visible_controls):
    // what a tool printed must not act on the terminal that shows it.
    friend std::string operator+(std::string_view message, const StreamText& text);

private:
    std::string_view bytes_;
    std::optional<std::string> decoded_;
};

bool contains(std::string_view text, std::string_view fragment);

// Fails with `message` followed by the whole of `text`, its control
// characters written out, unless `text` contains `fragment`; the message is
// made only then.
void check_contains(std::string_view text, std::string_view fragment, std::string_view message,
                    runner::SourceLocation where = runner::SourceLocation::current());

// ---------------------------------------------------------------------------
// The tool

// KIVO_BINARY when it is set and valid UTF-8, else the build's own tool. A
// relative path with a slash is made absolute against the working directory
// the suite starts in, where main first calls this; later calls return the
// same text.
const std::string& kivo_binary();

// Why the tool that kivo_binary() names cannot run, as one line naming
// KIVO_BINARY's value and the path it resolved to: it does not exist (or
// cannot, for a file standing where the path needs a directory), is not an
// executable file, is a script whose interpreter (its `#!` line) is missing,
// or, for a bare name, is not found on `path_variable` (PATH's value).
// nullopt when nothing is wrong that a look can tell.
std::optional<std::string> tool_problem(const std::optional<std::string>& kivo_binary_value,
                                        const std::string& resolved, const std::optional<std::string>& path_variable);
// Why a KIVO_BINARY of `bytes`, which are not UTF-8, is not the tool that
// runs: such a value counts as unset, and the cases run `resolved`, the
// build's own tool. The value is shown as a shell word that names its bytes.
std::string not_text_problem(std::string_view bytes, const std::string& resolved);
// Writes "warning: <not_text_problem>" and "warning: <tool_problem>" to
// standard error, each when there is one. The run goes on: every case then
// fails at its launch, as it would have, or runs the build's own tool.
void warn_if_tool_cannot_run();

// One output stream of a recorded run: its bytes, all of them, shared with
// the run's output rather than copied, or a copy of the first ones; and how
// many there were.
struct RecordedStream {
    std::shared_ptr<const Bytes> bytes;
    std::size_t size = 0;
    std::string_view text() const {
        return bytes ? std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())
                     : std::string_view();
    }
};

// How one run of the tool can be repeated by hand, and what it gave.
struct ToolRun {
    std::string command_line;  // for a POSIX shell
    std::optional<std::int32_t> status;
    std::optional<int> signal;  // the one that ended it, when one did
    bool timed_out = false;     // ended for running past KIVO_TEST_TOOL_TIMEOUT
    RecordedStream out;
    RecordedStream err;
    // What kept the tool from starting, or from being waited for; nothing
    // else of the run is known then.
    std::optional<std::string> run_error;
    // The command for Windows' cmd.exe, where the suite runs on Windows;
    // empty elsewhere.
    std::string cmd_command_line;
};

// How much of each stream a failure's notes show.
inline constexpr std::size_t shown_stream_bytes = 8 * 1024;

// The notes that explain a failed case by its tool's run: how the tool
// ended (its status, on Windows with the name of an exception's status, or
// the signal by name and number), the command as a POSIX shell runs it (and
// on Windows as cmd.exe runs it), and its standard output and standard
// error as text, each bounded to its first shown_stream_bytes and followed
// by how many more bytes there were.
std::string run_notes(const ToolRun& run);
// Its first lines: how the tool ended and the command.
std::string command_notes(const ToolRun& run);

// "note: how it ended" for `run`: its status, the signal that ended it, or
// what kept it from running.
std::string ending_note(const ToolRun& run);

// ---------------------------------------------------------------------------
// Sandbox home

// A fresh home directory for one run of the tool, deleted with everything in
// it when the case ends, passed or failed. A failing case, which unwinds
// through here, hands the runner the notes of its latest run of the tool
// (run_notes), which KIVO_TEST_EXPLAIN shows. With KIVO_TEST_KEEP_SANDBOX
// on, it keeps the home and says where, with the command that ran the tool
// in it, how the tool ended, and two files beside it holding the tool's
// standard output and standard error. Under a build engine that asks for
// them, a failing case's home is copied to the engine's outputs first, and,
// with either setting on, the tool's output and its command go beside the
// copy.
class SandboxHome {
public:
    explicit SandboxHome(runner::kit::TempDir dir);
    SandboxHome(SandboxHome&&) noexcept = default;
    SandboxHome& operator=(SandboxHome&&) = delete;
    ~SandboxHome();

    const fs::path& path() const { return dir_.path(); }

    // Creates `relative` in the home with every missing parent and returns
    // its path; fails the case at `where` when it cannot.
    fs::path make_dir(std::string_view relative,
                      runner::SourceLocation where = runner::SourceLocation::current()) const;
    // Writes `bytes` to the file `relative` in the home, creating its missing
    // parents and replacing an earlier file; fails the case at `where` when
    // it cannot.
    void write_file(std::string_view relative, std::string_view bytes,
                    runner::SourceLocation where = runner::SourceLocation::current()) const;

    // Whether a recorded run keeps all of each stream, for files that hold
    // them (a kept sandbox, the build engine's outputs); else it keeps what
    // the notes show.
    bool records_whole_streams() const;
    // Remembers the latest run for the notes of a failure; a record, not
    // part of the home's state, so a const home takes it too.
    void record_run(ToolRun run) const { last_run_ = std::move(run); }

private:
    void report_kept(const fs::path& kept) const;
    void save_beside_engine_copy(const fs::path& copy) const;

    runner::kit::TempDir dir_;
    int exceptions_at_start_;
    bool keep_on_failure_;
    bool explain_;
    bool engine_outputs_;
    mutable std::optional<ToolRun> last_run_;
};

// A new sandbox home holding `.claude/settings.json`, which names the tool
// for the host agent; a failure to make it fails the case at `where`.
SandboxHome make_home(runner::SourceLocation where = runner::SourceLocation::current());

// ---------------------------------------------------------------------------
// Running the tool

// One completed run of the tool.
struct CommandOutput {
    // None when the tool was ended by a signal.
    std::optional<std::int32_t> status;
    // Its standard output and standard error, never null. A sandbox home
    // that records the run for files of the whole output shares them, so
    // that an output of any size is held once.
    std::shared_ptr<const Bytes> out;
    std::shared_ptr<const Bytes> err;

    std::int32_t exit_code() const { return status.value_or(-1); }
    const Bytes& stdout_bytes() const& { return *out; }
    const Bytes& stderr_bytes() const& { return *err; }
    const Bytes& stdout_bytes() && = delete;
    const Bytes& stderr_bytes() && = delete;
    // Views of the streams above: the output must outlive them.
    StreamText stdout_text() const& { return StreamText(*out); }
    StreamText stderr_text() const& { return StreamText(*err); }
    StreamText stdout_text() && = delete;
    StreamText stderr_text() && = delete;
};

// `kivo live ...` before it is started.
class LiveCommand {
public:
    explicit LiveCommand(runner::kit::ToolCommand command) : command_(std::move(command)) {}

    LiveCommand& arg(std::string argument);
    LiveCommand& args(std::initializer_list<std::string_view> arguments);
    LiveCommand& current_dir(fs::path dir);
    // Runs in `home` are recorded there.
    LiveCommand& recorded_in(const SandboxHome& home);

    // Runs the tool with no input and both output streams captured, and
    // waits for it, for as long as KIVO_TEST_TOOL_TIMEOUT allows (no limit
    // when it is unset). The error is the one that kept it from starting, or
    // from being waited for, or the time limit that ended it. Where main
    // watches the real home (watch_real_home), the run is watched: a change
    // there is named at its end (WatchedToolRun).
    runner::Expected<CommandOutput, std::string> output() const;

    // The same, failing the case at `where` with "<launch_failure>: <error>"
    // when the run has no output.
    CommandOutput run(std::string_view launch_failure,
                      runner::SourceLocation where = runner::SourceLocation::current()) const;

private:
    // The program and its arguments as one line, for messages.
    std::string command_line() const;
    // The run as a POSIX shell command: the working directory, the variables
    // set on the child, the program and its arguments, each word quoted.
    std::string shell_command_line() const;
    // The run as a line for Windows' cmd.exe, on Windows; empty elsewhere.
    std::string cmd_line() const;

    runner::kit::ToolCommand command_;
    const SandboxHome* home_ = nullptr;
};

// `kivo live` for a sandbox home: HOME and USERPROFILE are the home, ZEB_HOME
// is its `.zeb`, set on the child alone (cases run in parallel and must
// never see one another's settings).
LiveCommand live_command(const fs::path& home);
// The same, recording its run in `home` for the report of a kept sandbox.
LiveCommand live_command(const SandboxHome& home);

// ---------------------------------------------------------------------------
// What the build recorded (build_paths.cpp, the one source compiled for each
// suite program with that program's paths)

// The project root whose golden files the suite reads.
std::string_view built_project_root();
// The tool the suite runs when KIVO_BINARY is not set.
std::string_view built_default_binary();

// ---------------------------------------------------------------------------
// Golden expectation store

// <project root>/tests/golden/live, the root fixed when the suite is built.
fs::path golden_dir();
// The golden directory as the lines about updated golden files name it,
// from the project root.
inline constexpr std::string_view golden_label = "tests/golden/live";

// An .exitcode file's text for `code`: the decimal number, then the line end
// of the text it replaces (a carriage return and line feed when that ends in
// them, else a line feed).
std::string exitcode_file_text(std::int32_t code, std::string_view previous);

// The lines that say how an update changed the golden file `file`:
// "updated tests/golden/live/<file>: <before> -> <code>" for an exit code,
// and for standard output the sizes and the diff's line counts,
// "updated tests/golden/live/<file>: 9 -> 14 bytes, +2 -1 lines", with
// `unread` ("none", "unreadable") in place of the size of a file that could
// not be read.
std::string exitcode_change(std::string_view file, std::string_view before, std::int32_t code);
std::string stdout_change(std::string_view file, const std::optional<std::string_view>& before, std::string_view after,
                          std::string_view unread = "none");

// The whole file as UTF-8 text; not being UTF-8 is an error like any other.
runner::Expected<std::string, std::string> read_text(const fs::path& path);

// The exit code in <golden_case>.exitcode; a file that cannot be read, or
// holds no exit code, fails the case at `where`.
std::int32_t read_golden_exitcode(std::string_view golden_case,
                                  runner::SourceLocation where = runner::SourceLocation::current());
// The bytes of <golden_case>.stdout; a file that cannot be read fails the
// case at `where`.
Bytes read_golden_stdout(std::string_view golden_case,
                         runner::SourceLocation where = runner::SourceLocation::current());

// A golden case's run: `kivo live <args...>` in `home`, failing with
// "<launch_failure>: <error>" when it does not run, then its exit code
// checked against <golden_case>.exitcode (read only after the run), with the
// message "exit code mismatch for <golden_case>". Every failure is located
// at `where`.
CommandOutput run_golden(const SandboxHome& home, std::string_view golden_case,
                         std::initializer_list<std::string_view> args, std::string_view launch_failure,
                         runner::SourceLocation where = runner::SourceLocation::current());

// The tool's standard output equals <golden_case>.stdout byte for byte. On
// a mismatch the failure's notes name the golden file and give a unified
// diff of its lines to the output's.
//
// With KIVO_TEST_UPDATE_GOLDEN on (runner::kit::update_expectations()),
// neither this nor run_golden compares: each rewrites its golden file from
// the run when the file differs from it (or is missing or malformed), with
// exactly the tool's bytes or the exit code, and leaves a file that agrees
// untouched. A file that cannot be written fails the case at `where`.
void check_golden_stdout(const CommandOutput& output, std::string_view golden_case,
                         runner::SourceLocation where = runner::SourceLocation::current());

// ---------------------------------------------------------------------------
// Agent registry fixture

// Writes `text` as the project's agent registry,
// <home>/repo/.claude/LIVE_AGENT_IDS.json.
void write_agent_registry(const SandboxHome& home, std::string_view text,
                          runner::SourceLocation where = runner::SourceLocation::current());

// Three agents, listed out of recency order on purpose: the most recent is
// fenwit, then plixter, then grumbo. All three times come from `now`.
std::string three_agent_registry(std::chrono::system_clock::time_point now);

// ---------------------------------------------------------------------------
// The picker's JSON answer

// Reading it (runner/kit_json.hpp): Text, JsonAt, member, element,
// string_of, parse_json and json_text.
using runner::kit::element;
using runner::kit::json_text;
using runner::kit::JsonAt;
using runner::kit::member;
using runner::kit::parse_json;
using runner::kit::string_of;
using runner::kit::Text;

// The tool's standard output, without white space around it, as one JSON
// value; otherwise the case fails at `where` with "<failure_text>: <why>".
json parse_answer(const CommandOutput& output, std::string_view failure_text,
                  runner::SourceLocation where = runner::SourceLocation::current());

// "note: the answer differs at <path>: expected <expected>, found <found>",
// then the whole document, bounded. With no `found`, the value at `at` as
// JSON text, or null with the lookup that found nothing.
std::string answer_notes(const JsonAt& at, std::string_view expected, std::optional<std::string_view> found = {});

// answer_notes for a value that should be the text `expected`.
std::string json_mismatch_notes(const JsonAt& found, Text expected);

// Fails with `message` (a text, or a callable returning one, called only
// then) unless `holds`; the failure's notes say where the answer differs:
// at `at`, which should be `expected` ("an array", "a string").
template <class M>
void check_answer(bool holds, const JsonAt& at, std::string_view expected, M&& message,
                  runner::SourceLocation where = runner::SourceLocation::current()) {
    if (!holds) {
        runner::kit::add_failure_notes(answer_notes(at, expected));
        runner::check(false, std::forward<M>(message), where);
    }
}

// The text of the JSON string at `at`. Any other value, or none, fails the
// case at `where` with the fixed text for an absent value, and notes that
// the answer differs there.
std::string string_at(const JsonAt& at, runner::SourceLocation where = runner::SourceLocation::current());

// The number of elements of the array at `at`, for check_eq against the
// number expected: a mismatch notes where the answer differs.
struct JsonLength {
    JsonAt at;
    std::size_t size;
    friend bool operator==(const JsonLength& length, std::size_t expected) { return length.size == expected; }
};
JsonLength length(const JsonAt& at);

}  // namespace live_suite

template <>
struct runner::Debug<live_suite::JsonLength> {
    static std::string format(const live_suite::JsonLength& length) { return std::to_string(length.size); }
};

template <>
struct runner::MismatchNotes<live_suite::JsonLength, std::size_t> {
    static std::string explain(const live_suite::JsonLength& found, std::size_t expected) {
        return live_suite::answer_notes(found.at, std::to_string(expected) + " elements",
                                        std::to_string(found.size) + " elements");
    }
};

template <>
struct runner::MismatchNotes<live_suite::JsonAt, live_suite::Text> {
    static std::string explain(const live_suite::JsonAt& found, live_suite::Text expected) {
        return live_suite::json_mismatch_notes(found, expected);
    }
};
