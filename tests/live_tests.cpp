// The live suite: fourteen cases that pin what `kivo live` does. Each case
// runs the tool once inside a sandbox home of its own and checks its exit
// code, its output, or the files it leaves behind.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "runner/check.hpp"
#include "runner/platform/copy_tree.hpp"
#include "runner/platform/file.hpp"
#include "runner/platform/process.hpp"
#include "runner/platform/temp_dir.hpp"
#include "runner/registration.hpp"
#include "runner/core/capture.hpp"
#include "runner/run/engine.hpp"
#include "runner/core/settings.hpp"
#include "runner/runner.hpp"
#include "runner/core/test_record.hpp"
#include "runner/text/escape.hpp"
#include "runner/text/utc_time.hpp"
#include "runner/text/utf8.hpp"
#include "exit_code_text.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using runner::Bytes;

// An expected text in a comparison with a JSON value. Only a JSON string
// holding exactly that text is equal to it; null, numbers, booleans, arrays
// and objects never are.
struct Text {
    std::string_view text;
};

bool operator==(const json& value, Text expected) {
    return value.is_string() && value.get_ref<const std::string&>() == expected.text;
}

}  // namespace

template <>
struct runner::Debug<Text> {
    static std::string format(Text value) { return debug_quoted(value.text); }
};

// Null, Bool(true), Number(2), String("auto"), Array [..], Object {"k": ..}.
// The walk keeps its open arrays and objects on a stack of its own: a value
// the tool nests as deep as the parser allows must not overflow the thread's.
template <>
struct runner::Debug<nlohmann::json> {
    static std::string format(const nlohmann::json& root) {
        std::string out;
        std::vector<Open> open;
        write_or_open(out, open, root);
        while (!open.empty()) {
            Open& innermost = open.back();
            const nlohmann::json& container = *innermost.container;
            if (innermost.next == container.cend()) {
                out += container.is_array() ? ']' : '}';
                open.pop_back();
                continue;
            }
            if (innermost.next != container.cbegin()) {
                out += ", ";
            }
            const auto member = innermost.next++;
            if (container.is_object()) {
                out += debug_quoted(member.key());
                out += ": ";
            }
            write_or_open(out, open, member.value());
        }
        return out;
    }

private:
    struct Open {
        const nlohmann::json* container;
        nlohmann::json::const_iterator next;
    };

    // Writes a scalar whole, or the start of an array or object, which is
    // then pushed to be continued.
    static void write_or_open(std::string& out, std::vector<Open>& open, const nlohmann::json& value) {
        using Type = nlohmann::json::value_t;
        switch (value.type()) {
            case Type::null: out += "Null"; return;
            case Type::boolean: out += value.get<bool>() ? "Bool(true)" : "Bool(false)"; return;
            case Type::number_integer:
            case Type::number_unsigned:
            case Type::number_float: out += "Number(" + value.dump() + ")"; return;
            case Type::string: out += "String(" + debug_quoted(value.get_ref<const std::string&>()) + ")"; return;
            case Type::array:
                out += "Array [";
                open.push_back({&value, value.cbegin()});
                return;
            case Type::object:
                out += "Object {";
                open.push_back({&value, value.cbegin()});
                return;
            case Type::binary:
            case Type::discarded: out += value.dump(); return;
        }
    }
};

namespace {

// ---------------------------------------------------------------------------
// Files

// A stream's bytes read as UTF-8 text, with U+FFFD for each ill-formed
// sequence: a view of the bytes themselves when they are well-formed, as a
// tool's output nearly always is, else a decoded copy. A view of an output
// that can be large costs nothing; the bytes must outlive it.
class StreamText {
public:
    explicit StreamText(const Bytes& bytes) {
        const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (runner::is_well_formed_utf8(raw)) {
            bytes_ = raw;
        } else {
            decoded_ = runner::utf8_lossy(raw);
        }
    }

    std::string_view view() const { return decoded_ ? std::string_view(*decoded_) : bytes_; }
    operator std::string_view() const { return view(); }

    // A message ending in the text, made in one piece of the exact size.
    friend std::string operator+(std::string_view message, const StreamText& text) {
        std::string out;
        out.reserve(message.size() + text.view().size());
        out += message;
        out += text.view();
        return out;
    }

private:
    std::string_view bytes_;
    std::optional<std::string> decoded_;
};

std::variant<Bytes, std::error_code> read_bytes(const fs::path& path) {
    auto read = runner::platform::read_file(path);
    if (!read) {
        return read.error();
    }
    const auto& bytes = *read;
    return Bytes(bytes.begin(), bytes.end());
}

// The whole file as UTF-8 text; not being UTF-8 is an error like any other.
runner::Expected<std::string, std::string> read_text(const fs::path& path) {
    auto read = runner::platform::read_file(path);
    if (!read) {
        return runner::unexpected(runner::describe(read.error()));
    }
    std::string& text = *read;
    if (!runner::is_well_formed_utf8(text)) {
        return runner::unexpected(std::string("stream did not contain valid UTF-8"));
    }
    return std::move(text);
}

using runner::platform::write_file;

std::error_code make_directories(const fs::path& path) {
    std::error_code error;
    fs::create_directories(path, error);
    return error;
}

bool contains(std::string_view text, std::string_view fragment) { return text.find(fragment) != std::string_view::npos; }

// ---------------------------------------------------------------------------
// Tool location and command builder

// KIVO_BINARY when it is set and valid UTF-8 (not checked, possibly empty);
// the build's own tool otherwise. A path with a slash that is not absolute
// names a file relative to the suite's working directory: it is made absolute
// so that cases running the tool in a directory of their own run that same
// file. A bare name is left to the PATH search, as a shell would do.
std::string tool_path_at_start() {
    std::string value = runner::process_env("KIVO_BINARY").value_or(KIVO_DEFAULT_BINARY);
    if (value.starts_with('/') || value.find('/') == std::string::npos) {
        return value;
    }
    std::error_code error;
    const fs::path working_dir = fs::current_path(error);
    if (error) {
        return value;
    }
    std::string_view relative = value;
    while (relative.starts_with("./") && relative.find_first_not_of('/', 1) != std::string_view::npos) {
        relative.remove_prefix(relative.find_first_not_of('/', 1));
    }
    return (working_dir / relative).native();
}

// Read once, before the first case starts (see main).
const std::string& kivo_binary() {
    static const std::string path = tool_path_at_start();
    return path;
}

// How one run of the tool can be repeated by hand, and what it gave.
struct ToolRun {
    std::string command_line;  // for a POSIX shell
    std::optional<std::int32_t> status;
    Bytes stdout_bytes;
    Bytes stderr_bytes;
};

// A fresh home directory for one run of the tool, deleted with everything in
// it when the case ends, passed or failed. With KIVO_TEST_KEEP_SANDBOX on, a
// failing case, which unwinds through here, keeps it and says where, with
// the command that ran the tool in it, how the tool ended, and two files
// beside it holding the tool's standard output and standard error.
class SandboxHome {
public:
    explicit SandboxHome(runner::platform::TempDir dir)
        : dir_(std::move(dir)),
          exceptions_at_start_(std::uncaught_exceptions()),
          keep_on_failure_(runner::env::read_keep_sandbox(runner::process_env)) {}
    SandboxHome(SandboxHome&&) noexcept = default;
    SandboxHome& operator=(SandboxHome&&) = delete;
    ~SandboxHome() {
        const bool failing = std::uncaught_exceptions() > exceptions_at_start_;
        // A case whose tool run was ended because the run is stopping did
        // not fail: its sandbox shows nothing worth keeping.
        if (!failing || dir_.path().empty() || runner::platform::process_run_stop().requested()) {
            return;
        }
        copy_to_engine_outputs();
        if (keep_on_failure_) {
            report_kept(dir_.keep());
        }
    }

    const fs::path& path() const { return dir_.path(); }

    // Whether the runs of the tool in this home are worth recording.
    bool records_runs() const { return keep_on_failure_; }
    // Remembers the latest run for the report of a kept sandbox; a record,
    // not part of the home's state, so a const home takes it too.
    void record_run(ToolRun run) const { last_run_ = std::move(run); }

private:
    void report_kept(const fs::path& kept) const;
    void copy_to_engine_outputs() const;

    runner::platform::TempDir dir_;
    int exceptions_at_start_;
    bool keep_on_failure_;
    mutable std::optional<ToolRun> last_run_;
};

// One completed run of the tool.
struct CommandOutput {
    // None when the tool was ended by a signal.
    std::optional<std::int32_t> status;
    Bytes stdout_bytes;
    Bytes stderr_bytes;

    std::int32_t exit_code() const { return status.value_or(-1); }
    // Views of the streams above: the output must outlive them.
    StreamText stdout_text() const& { return StreamText(stdout_bytes); }
    StreamText stderr_text() const& { return StreamText(stderr_bytes); }
    StreamText stdout_text() && = delete;
    StreamText stderr_text() && = delete;
};

// `kivo live ...` before it is started.
class LiveCommand {
public:
    explicit LiveCommand(runner::platform::ChildCommand command) : command_(std::move(command)) {}

    LiveCommand& arg(std::string argument) {
        command_.args.push_back(std::move(argument));
        return *this;
    }

    LiveCommand& current_dir(fs::path dir) {
        command_.working_dir = std::move(dir);
        return *this;
    }

    // Runs the tool with all three streams on pipes and no input, and waits
    // for it, for as long as KIVO_TEST_TOOL_TIMEOUT allows (no limit when it
    // is unset). The error is the one that kept it from starting, or from
    // being waited for, or the time limit that ended it.
    runner::Expected<CommandOutput, std::string> output() const {
        runner::platform::ChildCommand command = command_;
        auto limit = runner::env::read_tool_timeout(runner::process_env);
        if (const auto* fatal = std::get_if<runner::FatalSetting>(&limit)) {
            return runner::unexpected(std::string(fatal->message));
        }
        const auto seconds = std::get<std::optional<std::chrono::seconds>>(limit);
        if (seconds) {
            command.time_limit = *seconds;
        }
        auto result = runner::platform::run_to_completion(command);
        if (!result) {
            return runner::unexpected(runner::describe(result.error()));
        }
        auto& child = *result;
        CommandOutput output{child.exit_code, std::move(child.out), std::move(child.err)};
        if (home_ != nullptr && home_->records_runs()) {
            home_->record_run({shell_command_line(), output.status, output.stdout_bytes, output.stderr_bytes});
        }
        if (child.timed_out) {
            return runner::unexpected(std::string("`" + command_line() + "` was still running after " +
                                 std::to_string(seconds->count()) + " s, the limit set by " +
                                 std::string(runner::env::tool_timeout) + "; its process group was ended"));
        }
        return output;
    }

    // Runs in `home` are recorded there.
    LiveCommand& recorded_in(const SandboxHome& home) {
        home_ = &home;
        return *this;
    }

private:
    // The program and its arguments as one line, for messages.
    std::string command_line() const {
        std::string line = command_.program;
        for (const auto& argument : command_.args) {
            line += ' ';
            line += argument;
        }
        return line;
    }

    // The run as a POSIX shell command: the working directory, the variables
    // set on the child, the program and its arguments, each word quoted.
    std::string shell_command_line() const {
        std::error_code error;
        const fs::path dir = command_.working_dir.value_or(fs::current_path(error));
        std::string line = "cd " + runner::shell_quoted(dir.native()) + " &&";
        for (const auto& [name, value] : command_.env) {
            line += ' ' + name + '=' + runner::shell_quoted(value);
        }
        line += ' ' + runner::shell_quoted(command_.program);
        for (const std::string& argument : command_.args) {
            line += ' ' + runner::shell_quoted(argument);
        }
        return line;
    }

    runner::platform::ChildCommand command_;
    const SandboxHome* home_ = nullptr;
};

// The tool's environment is set on the child alone: cases run in parallel
// and must never see one another's settings.
LiveCommand live_command(const fs::path& home) {
    runner::platform::ChildCommand command;
    command.program = kivo_binary();
    command.args.emplace_back("live");
    command.env.emplace_back("HOME", home.native());
    command.env.emplace_back("USERPROFILE", home.native());
    command.env.emplace_back("ZEB_HOME", (home / ".zeb").native());
    return LiveCommand(std::move(command));
}

// The same, recording its run in `home` for the report of a kept sandbox.
LiveCommand live_command(const SandboxHome& home) { return live_command(home.path()).recorded_in(home); }

void SandboxHome::report_kept(const fs::path& kept) const {
    std::cerr << "note: sandbox kept at " << kept.native() << '\n';
    if (!last_run_) {
        return;
    }
    std::cerr << "note: the tool ran as: " << last_run_->command_line << '\n';
    if (last_run_->status) {
        std::cerr << "note: it exited with status " << *last_run_->status << '\n';
    } else {
        std::cerr << "note: it was ended by a signal\n";
    }
    const auto save = [&](const char* stream, const char* extension, const Bytes& bytes) {
        const fs::path file = kept.native() + extension;
        const std::error_code error = runner::platform::write_new_file(
            file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (error) {
            std::cerr << "note: its " << stream << " could not be saved in " << file.native() << ": "
                      << runner::describe(error) << '\n';
        } else {
            std::cerr << "note: its " << stream << " is saved in " << file.native() << '\n';
        }
    };
    save("standard output", ".stdout", last_run_->stdout_bytes);
    save("standard error", ".stderr", last_run_->stderr_bytes);
}

// ---------------------------------------------------------------------------
// Sandbox home

// A build engine that runs the suite as a test keeps the failing case's
// sandbox for post-mortem: TEST_UNDECLARED_OUTPUTS_DIR/<case>, or
// <case>.<n> when something has that name already (the tool sees the
// variable too). What the copy leaves out is noted.
void SandboxHome::copy_to_engine_outputs() const {
    const auto outputs = runner::process_env(runner::env::undeclared_outputs_dir);
    if (!outputs || outputs->empty()) {
        return;
    }
    const fs::path dir(*outputs);
    const std::string name(runner::current_thread_name());
    const fs::path target = dir / name;
    std::error_code ignored;  // the copy names the directory if it is still missing
    fs::create_directories(dir, ignored);
    const auto copied = runner::platform::copy_tree(path(), dir, name, runner::platform::process_run_stop());
    if (!copied) {
        const auto* failed = &copied.error();
        std::cerr << "note: the sandbox could not be copied to " << target.native() << ": ";
        if (failed->path != target) {
            std::cerr << failed->path.native() << ": ";
        }
        std::cerr << runner::describe(failed->error) << '\n';
        return;
    }
    const auto& copy = *copied;
    if (copy.folder != target) {
        std::cerr << "note: " << target.native() << " was taken; the sandbox is copied to " << copy.folder.native()
                  << '\n';
    }
    for (const auto& entry : copy.left_out) {
        std::cerr << "note: " << entry.path.native() << " was left out of the sandbox's copy: " << entry.reason
                  << '\n';
    }
}

// Sandbox homes go to the test's private temporary directory when a build
// engine names one, else to the usual one.
runner::Expected<runner::platform::TempDir, std::string> new_temp_dir() {
    const auto engine_tmpdir = runner::process_env(runner::env::test_tmpdir);
    const fs::path parent =
        engine_tmpdir && !engine_tmpdir->empty() ? fs::path(*engine_tmpdir) : runner::platform::temp_root();
    auto created = runner::platform::TempDir::create_in(parent, ".tmp");
    if (!created) {
        return runner::unexpected(std::string("cannot make a sandbox home in `" + parent.native() + "`: " + runner::describe(created.error())));
    }
    return std::move(created).value();
}

// The tool path as settings.json holds it: backslashes become slashes, and a
// double quote or a control character, which would break the JSON line, is
// escaped. Any other character stays as it is.
std::string settings_path_text(std::string_view tool_path) {
    std::string out;
    out.reserve(tool_path.size());
    for (const char c : tool_path) {
        switch (c) {
            case '\\': out += '/'; break;
            case '"': out += "\\\""; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    return out;
}

SandboxHome make_home() {
    SandboxHome home(runner::unwrap(new_temp_dir()));
    const fs::path claude = home.path() / ".claude";
    runner::unwrap(make_directories(claude));
    const std::string tool = settings_path_text(kivo_binary());
    const std::string settings = R"({"env":{"KIVO":")" + tool + R"(","LIVE":")" + tool + R"( live"},"hooks":{}})";
    runner::unwrap(write_file(claude / "settings.json", settings));
    return home;
}

// ---------------------------------------------------------------------------
// Golden expectation store

fs::path golden_dir() { return fs::path(KIVO_PROJECT_ROOT) / "tests/golden/live"; }

using live_suite::trim_white_space;

runner::Expected<std::int32_t, std::string> parse_i32(std::string_view text) {
    const live_suite::ParsedI32 parsed = live_suite::parse_i32(text);
    if (!parsed.error_kind.empty()) {
        return runner::unexpected(std::string("ParseIntError { kind: " + std::string(parsed.error_kind) + " }"));
    }
    return parsed.value;
}

std::int32_t read_golden_exitcode(std::string_view golden_case) {
    const fs::path path = golden_dir() / (std::string(golden_case) + ".exitcode");
    auto text = read_text(path);
    if (!text.has_value()) {
        runner::fail("Failed to read " + path.native() + ": " + text.error());
    }
    return runner::unwrap(parse_i32(trim_white_space(text.value())));
}

Bytes read_golden_stdout(std::string_view golden_case) {
    const fs::path path = golden_dir() / (std::string(golden_case) + ".stdout");
    auto read = read_bytes(path);
    if (const auto* error = std::get_if<std::error_code>(&read)) {
        runner::fail("Failed to read " + path.native() + ": " + runner::describe(*error));
    }
    return std::get<Bytes>(std::move(read));
}

// ---------------------------------------------------------------------------
// Agent registry fixture and the picker's answer

void write_agent_registry(const fs::path& home, std::string_view text) {
    const fs::path dir = home / "repo" / ".claude";
    runner::unwrap(make_directories(dir));
    runner::unwrap(write_file(dir / "LIVE_AGENT_IDS.json", text));
}

using runner::utc_timestamp;

// Listed out of recency order on purpose: the most recent is fenwit, then
// plixter, then grumbo. All three times come from the one reading `now`.
std::string three_agent_registry(std::chrono::system_clock::time_point now) {
    using std::chrono::days;
    using std::chrono::hours;
    return R"({"version":2,"ids":[{"id":"grumbo","last_active":")" + utc_timestamp(now - days(5)) +
           R"("},{"id":"fenwit","last_active":")" + utc_timestamp(now - hours(3)) +
           R"("},{"id":"plixter","last_active":")" + utc_timestamp(now - days(1)) + R"("}],"last_used":"fenwit"})";
}

// Exactly one JSON value with nothing after it. The reader would take a NUL
// byte for the end of the input and skip a byte-order mark: neither is part
// of a JSON text.
runner::Expected<json, std::string> parse_json(std::string_view text) {
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        return runner::unexpected(std::string("NUL byte at offset " + std::to_string(nul) + " is not JSON"));
    }
    if (text.starts_with("\xEF\xBB\xBF")) {
        return runner::unexpected(std::string("byte-order mark before the JSON value is not JSON"));
    }
    try {
        return json::parse(text);
    } catch (const json::exception& error) {
        return runner::unexpected(std::string(error.what()));
    }
}

// Member lookup never fails: null for a missing member or a non-object.
const json& member(const json& value, std::string_view name) {
    static const json null_value;
    if (!value.is_object()) {
        return null_value;
    }
    const auto found = value.find(name);
    return found == value.end() ? null_value : *found;
}

const json& element(const json& value, std::size_t index) {
    static const json null_value;
    return value.is_array() && index < value.size() ? value[index] : null_value;
}

std::optional<std::string> string_of(const json& value) {
    if (!value.is_string()) {
        return std::nullopt;
    }
    return value.get<std::string>();
}

// ---------------------------------------------------------------------------
// The cases
//
// Every case is defined through RUNNER_CASE at the start of a line, which
// also records where its name stands for the registry.

RUNNER_CASE(golden_list_empty) {
    const SandboxHome home = make_home();
    const CommandOutput output =
        runner::expect(live_command(home).arg("list").output(), "failed to run live.sh list");
    const std::int32_t code = output.exit_code();
    runner::check_eq(code, read_golden_exitcode("list_empty"), "exit code mismatch for list_empty");
    runner::check_eq(output.stdout_bytes, read_golden_stdout("list_empty"));
    const StreamText err = output.stderr_text();
    runner::check(contains(err, "No live agents."),
                  [&] { return "list_empty stderr should contain 'No live agents.', got: " + err; });
}

RUNNER_CASE(golden_list_psyches_empty) {
    const SandboxHome home = make_home();
    const CommandOutput output = runner::expect(live_command(home).arg("list-psyches").output(),
                                                "failed to run live.sh list-psyches");
    const std::int32_t code = output.exit_code();
    runner::check_eq(code, read_golden_exitcode("list_psyches_empty"), "exit code mismatch for list_psyches_empty");
    const StreamText err = output.stderr_text();
    runner::check(contains(err, "No psyche agents."),
                  [&] { return "list_psyches_empty stderr should contain 'No psyche agents.', got: " + err; });
}

RUNNER_CASE(golden_unknown_cmd) {
    const SandboxHome home = make_home();
    const CommandOutput output =
        runner::expect(live_command(home).arg("foobar").output(), "failed to run kivo live foobar");
    const std::int32_t code = output.exit_code();
    runner::check_eq(code, 2,
                     "unknown subcommand should exit 2 (exit code 2 is the error code of the command-line parser)");
    const StreamText err = output.stderr_text();
    runner::check(contains(err, "foobar"), [&] { return "unknown_cmd stderr should mention 'foobar', got: " + err; });
    runner::check(contains(err, "unrecognized subcommand") || contains(err, "Usage"),
                  [&] { return "unknown_cmd stderr should contain usage info, got: " + err; });
}

RUNNER_CASE(golden_pulse_wait_too_short) {
    const SandboxHome home = make_home();
    const CommandOutput output = runner::expect(live_command(home).arg("pulse-wait").arg("10").output(),
                                                "failed to run live.sh pulse-wait 10");
    const std::int32_t code = output.exit_code();
    runner::check_eq(code, read_golden_exitcode("pulse_wait_too_short"),
                     "exit code mismatch for pulse_wait_too_short");
    const StreamText err = output.stderr_text();
    runner::check(contains(err, "Minimum pulse period is 60 seconds"), [&] {
        return "pulse_wait_too_short stderr should contain minimum period message, got: " + err;
    });
}

RUNNER_CASE(golden_psyche_download_none) {
    const SandboxHome home = make_home();
    const CommandOutput output = runner::expect(
        live_command(home).arg("psyche-download").arg("testid").output(),
        "failed to run live.sh psyche-download testid");
    const std::int32_t code = output.exit_code();
    runner::check_eq(code, read_golden_exitcode("psyche_download_none"),
                     "exit code mismatch for psyche_download_none");
    const StreamText err = output.stderr_text();
    runner::check(contains(err, "NO-CONTEXT:testid"),
                  [&] { return "psyche_download_none stderr should contain 'NO-CONTEXT:testid', got: " + err; });
}

RUNNER_CASE(golden_clear_psyche_none) {
    const SandboxHome home = make_home();
    const CommandOutput output = runner::expect(live_command(home).arg("clear-psyche").arg("testid").output(),
                                                "failed to run live.sh clear-psyche testid");
    const std::int32_t code = output.exit_code();
    runner::check_eq(code, read_golden_exitcode("clear_psyche_none"), "exit code mismatch for clear_psyche_none");
}

RUNNER_CASE(golden_context_save) {
    const SandboxHome home = make_home();
    const CommandOutput output = runner::expect(
        live_command(home).arg("context-save").arg("testid").arg("inline-summary").output(),
        "context-save failed");
    const std::int32_t code = output.exit_code();
    runner::check_eq(code, read_golden_exitcode("context_save"), "exit code mismatch for context_save");
    const fs::path saved = home.path() / ".zeb/psyches/tracked/testid.md";
    std::error_code ignored;
    runner::check(fs::exists(saved, ignored), "context-save should create zeb/psyches/tracked/testid.md");
    const std::string text = runner::unwrap(read_text(saved));
    runner::check(contains(text, "inline-summary"),
                  [&] { return "context file should contain 'inline-summary', got: " + text; });
}

RUNNER_CASE(golden_psyche_download_exists) {
    const SandboxHome home = make_home();
    const fs::path tracked = home.path() / ".zeb/psyches/tracked";
    runner::unwrap(make_directories(tracked));
    runner::unwrap(write_file(tracked / "testid.md", "test context"));
    const CommandOutput output = runner::expect(
        live_command(home).arg("psyche-download").arg("testid").output(), "psyche-download failed");
    const std::int32_t code = output.exit_code();
    runner::check_eq(code, read_golden_exitcode("psyche_download_exists"),
                     "exit code mismatch for psyche_download_exists");
    const StreamText out = output.stdout_text();
    runner::check(contains(out, "test context"),
                  [&] { return "psyche_download_exists stdout should contain 'test context', got: " + out; });
}

RUNNER_CASE(fork_no_context_exits_1) {
    const SandboxHome home = make_home();
    const fs::path repo = home.path() / "repo";
    runner::unwrap(make_directories(repo));
    const CommandOutput output = runner::expect(
        live_command(home).current_dir(repo).arg("fork").arg("ghost-src").arg("ghost-new").output(), "fork");
    const std::int32_t code = output.exit_code();
    runner::check_eq(code, 1);
    const StreamText err = output.stderr_text();
    runner::check(contains(err, "NO_CONTEXT:ghost-src"),
                  [&] { return "fork_no_context stderr should contain 'NO_CONTEXT:ghost-src', got: " + err; });
}

RUNNER_CASE(fork_invalid_src_id_rejected) {
    const SandboxHome home = make_home();
    const fs::path repo = home.path() / "repo";
    runner::unwrap(make_directories(repo));
    const CommandOutput output = runner::expect(
        live_command(home).current_dir(repo).arg("fork").arg("../etc/passwd").arg("safe-new").output(),
        "fork");
    const std::int32_t code = output.exit_code();
    runner::check_eq(code, 1);
    const StreamText err = output.stderr_text();
    runner::check(contains(err, "INVALID_SRC:"),
                  [&] { return "fork_invalid_src stderr should contain 'INVALID_SRC:', got: " + err; });
}

RUNNER_CASE(pick_spec_zero_agents_emits_prompt_new) {
    const SandboxHome home = make_home();
    const fs::path repo = home.path() / "repo";
    runner::unwrap(make_directories(repo));
    const CommandOutput output =
        runner::expect(live_command(home).current_dir(repo).arg("pick-spec").output(), "pick-spec failed");
    const std::int32_t code = output.exit_code();
    runner::check_eq(code, 0, [&] { return "pick-spec should exit 0; stderr=" + output.stderr_text(); });
    const StreamText text = output.stdout_text();
    auto parsed = parse_json(trim_white_space(text));
    if (!parsed.has_value()) {
        runner::fail("invalid JSON: " + parsed.error() + " \u2014 stdout: " + text);
    }
    const json answer = std::move(parsed).value();
    runner::check_eq(member(answer, "kind"), Text{"prompt-new"});
    const json& options = member(answer, "options");
    runner::check(options.is_array(), "options array");
    runner::check_eq(options.size(), std::size_t{3}, "prompt-new surfaces top-3 starters");
    runner::check_eq(member(element(options, 0), "label"), Text{"repo-bug-handler"});
}

RUNNER_CASE(pick_spec_one_offline_agent_emits_auto) {
    const SandboxHome home = make_home();
    write_agent_registry(
        home.path(),
        R"({"version":2,"ids":[{"id":"fenwit","last_active":"2026-05-10T14:00:00Z"}],"last_used":"fenwit"})");
    const CommandOutput output = runner::expect(
        live_command(home).current_dir(home.path() / "repo").arg("pick-spec").output(), "pick-spec failed");
    const std::int32_t code = output.exit_code();
    runner::check_eq(code, 0);
    const json answer = runner::expect(parse_json(trim_white_space(output.stdout_text())), "valid JSON on auto");
    runner::check_eq(member(answer, "kind"), Text{"auto"});
    runner::check_eq(member(answer, "id"), Text{"fenwit"});
}

RUNNER_CASE(pick_spec_three_offline_agents_emits_pick_sorted_by_recency) {
    const SandboxHome home = make_home();
    write_agent_registry(home.path(), three_agent_registry(std::chrono::system_clock::now()));
    const CommandOutput output = runner::expect(
        live_command(home).current_dir(home.path() / "repo").arg("pick-spec").output(), "pick-spec failed");
    const std::int32_t code = output.exit_code();
    runner::check_eq(code, 0);
    const json answer = runner::expect(parse_json(trim_white_space(output.stdout_text())), "valid JSON on pick");
    runner::check_eq(member(answer, "kind"), Text{"pick"});
    const json& options = member(answer, "options");
    runner::check(options.is_array(), "options array");
    runner::check_eq(options.size(), std::size_t{3});
    runner::check_eq(member(element(options, 0), "label"), Text{"fenwit"});
    runner::check_eq(member(element(options, 1), "label"), Text{"plixter"});
    runner::check_eq(member(element(options, 2), "label"), Text{"grumbo"});
    const std::string description = runner::unwrap(string_of(member(element(options, 0), "description")));
    runner::check(description.ends_with(" ago"),
                  [&] { return "description should end with ' ago': " + description; });
}

RUNNER_CASE(pick_spec_resolve_invalid_id_returns_error) {
    const SandboxHome home = make_home();
    const fs::path repo = home.path() / "repo";
    runner::unwrap(make_directories(repo));
    const CommandOutput output = runner::expect(
        live_command(home).current_dir(repo).arg("pick-spec").arg("--resolve").arg("../etc/passwd").output(),
        "pick-spec --resolve failed");
    const std::int32_t code = output.exit_code();
    runner::check_eq(code, 0);
    const json answer = runner::expect(parse_json(trim_white_space(output.stdout_text())), "valid JSON on resolve");
    runner::check_eq(member(answer, "kind"), Text{"resolve"});
    runner::check(member(answer, "error").is_string(),
                  [&] { return "invalid id should set error field; got " + runner::debug_form(answer); });
}

// ---------------------------------------------------------------------------
// Registry

constexpr auto records = runner::test_records(
    RUNNER_RECORD(fork_invalid_src_id_rejected),
    RUNNER_RECORD(fork_no_context_exits_1),
    RUNNER_RECORD(golden_clear_psyche_none),
    RUNNER_RECORD(golden_context_save),
    RUNNER_RECORD(golden_list_empty),
    RUNNER_RECORD(golden_list_psyches_empty),
    RUNNER_RECORD(golden_psyche_download_exists),
    RUNNER_RECORD(golden_psyche_download_none),
    RUNNER_RECORD(golden_pulse_wait_too_short),
    RUNNER_RECORD(golden_unknown_cmd),
    RUNNER_RECORD(pick_spec_one_offline_agent_emits_auto),
    RUNNER_RECORD(pick_spec_resolve_invalid_id_returns_error),
    RUNNER_RECORD(pick_spec_three_offline_agents_emits_pick_sorted_by_recency),
    RUNNER_RECORD(pick_spec_zero_agents_emits_prompt_new));

}  // namespace

// The leak soak (e2e/live_soak_test.cpp) includes this file and brings a main of
// its own.
#ifndef LIVE_SUITE_NO_MAIN
int main(int argc, char** argv) {
    kivo_binary();  // resolved against the working directory the suite starts in
    runner::test_main(runner::registry_of<records>, argc, argv);
}
#endif
