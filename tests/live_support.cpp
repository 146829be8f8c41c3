#include "live_support.hpp"

#include "home_watch.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <system_error>
#include <vector>

namespace live_suite {

namespace {

std::string_view as_chars(const Bytes& bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

// ---------------------------------------------------------------------------
// Stream text

StreamText::StreamText(const Bytes& bytes) {
    const std::string_view raw = as_chars(bytes);
    if (runner::kit::is_well_formed_utf8(raw)) {
        bytes_ = raw;
    } else {
        decoded_ = runner::kit::utf8_lossy(raw);
    }
}

std::string operator+(std::string_view message, const StreamText& text) {
    // The escaping grows the message once, to its exact size.
    std::string out(message);
    runner::kit::append_visible_controls(out, text.view());
    return out;
}

bool contains(std::string_view text, std::string_view fragment) {
    return text.find(fragment) != std::string_view::npos;
}

void check_contains(std::string_view text, std::string_view fragment, std::string_view message,
                    runner::SourceLocation where) {
    runner::check(
        contains(text, fragment),
        [&] {
            std::string out(message);
            runner::kit::append_visible_controls(out, text);
            return out;
        },
        where);
}

// ---------------------------------------------------------------------------
// The tool

namespace {

// KIVO_BINARY when it is set and valid UTF-8 (not checked, possibly empty);
// the build's own tool otherwise. A path with a slash that is not absolute
// names a file relative to the suite's working directory: it is made absolute
// so that cases running the tool in a directory of their own run that same
// file. A bare name is left to the PATH search, as a shell would do.
std::string tool_path_at_start() {
    std::string value = runner::kit::environment("KIVO_BINARY").value_or(std::string(built_default_binary()));
    // Windows takes both slashes as separators.
    constexpr std::string_view separators = fs::path::preferred_separator == '/' ? "/" : "/\\";
    if (runner::kit::path_from_text(value).is_absolute() || value.find_first_of(separators) == std::string::npos) {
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
    // One kind of separator in the path shown (a no-op on POSIX).
    return runner::kit::path_text((working_dir / runner::kit::path_from_text(relative)).make_preferred());
}

}  // namespace

const std::string& kivo_binary() {
    static const std::string path = tool_path_at_start();
    return path;
}

namespace {

// Windows separates the directories of PATH with ';' (its paths hold ':'),
// takes both slashes in a path, and runs `kivo` as `kivo.exe`.
constexpr bool windows_paths = fs::path::preferred_separator == '\\';
constexpr char path_list_separator = windows_paths ? ';' : ':';
constexpr std::string_view path_separators = windows_paths ? "/\\" : "/";

// Why nothing is at `path`: it does not exist, or it cannot, since a file
// stands where the path needs a directory (the path ends in a slash after
// a file's name, or runs through a file).
std::string why_missing(const fs::path& path) {
    const std::string text = runner::kit::path_text(path);
    std::error_code error;
    const std::size_t end = text.find_last_not_of(path_separators);
    if (end != std::string::npos && end + 1 < text.size()) {
        const fs::path named = text.substr(0, end + 1);
        const fs::file_status status = fs::status(named, error);
        if (fs::exists(status) && !fs::is_directory(status)) {
            return "ends in a slash, but `" + runner::kit::shown_path(named) + "` is " +
                   (fs::is_regular_file(status) ? "a file" : "something other than a directory") + ", not a directory";
        }
    }
    for (fs::path above = path.parent_path(); !above.empty() && above != above.parent_path();
         above = above.parent_path()) {
        const fs::file_status status = fs::status(above, error);
        if (!fs::exists(status)) continue;
        if (!fs::is_directory(status)) {
            return "cannot exist: `" + runner::kit::shown_path(above) + "` is " +
                   (fs::is_regular_file(status) ? "a file" : "something other than a directory") + ", not a directory";
        }
        break;
    }
    return "does not exist";
}

// What stands at `path`, as a reason it cannot be run; nullopt for an
// executable file, which may still be a script whose interpreter is missing
// (script_problem).
std::optional<std::string> file_problem(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (status.type() == fs::file_type::not_found) {
        return why_missing(path);
    }
    if (error) {
        return "cannot be looked at: " + runner::describe(error);
    }
    if (status.type() == fs::file_type::directory) {
        return "is a directory";
    }
    constexpr fs::perms any_exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    if (status.type() != fs::file_type::regular || (status.permissions() & any_exec) == fs::perms::none) {
        return "is not an executable file";
    }
    return std::nullopt;
}

// Whether an executable file named `name` stands in one of the directories
// of `path` (an empty entry is the working directory, as for a shell).
bool on_path(std::string_view name, std::string_view path) {
    const fs::path file = runner::kit::path_from_text(name);
    const bool exe_implied = windows_paths && !file.has_extension();
    for (std::size_t start = 0;;) {
        const std::size_t end = std::min(path.find(path_list_separator, start), path.size());
        const std::string_view dir = path.substr(start, end - start);
        const fs::path candidate = runner::kit::path_from_text(dir.empty() ? "." : dir) / file;
        fs::path exe = candidate;
        exe += ".exe";
        if (!file_problem(candidate) || (exe_implied && !file_problem(exe))) {
            return true;
        }
        if (end == path.size()) {
            return false;
        }
        start = end + 1;
    }
}

// An executable file that starts with `#!` is run by the interpreter its
// first line names, with at most one argument after it: a script whose
// interpreter is missing cannot run, though the file itself can be. An
// interpreter named through `env` is looked up on `path_variable`. Windows
// runs no script this way.
std::optional<std::string> script_problem(const fs::path& path, const std::optional<std::string>& path_variable) {
    if constexpr (windows_paths) {
        return std::nullopt;
    }
    // The system reads no more of the line than this.
    constexpr std::size_t line_limit = 256;
    std::ifstream file(path, std::ios::binary);
    std::string start(line_limit, '\0');
    file.read(start.data(), static_cast<std::streamsize>(start.size()));
    start.resize(static_cast<std::size_t>(file.gcount()));
    if (!start.starts_with("#!")) {
        return std::nullopt;
    }
    const std::string_view line = std::string_view(start).substr(2, start.find('\n') - 2);
    constexpr std::string_view blanks = " \t";
    const std::size_t from = line.find_first_not_of(blanks);
    if (from == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t to = std::min(line.find_first_of(blanks, from), line.size());
    const std::string interpreter(line.substr(from, to - from));
    std::string_view argument = line.substr(to);
    argument.remove_prefix(std::min(argument.find_first_not_of(blanks), argument.size()));
    argument = argument.substr(0, argument.find_last_not_of(blanks) + 1);
    // A relative interpreter is found from the directory the tool starts
    // in, which differs between cases.
    if (!fs::path(interpreter).is_absolute()) {
        return std::nullopt;
    }
    if (const auto problem = file_problem(interpreter)) {
        return "is a script whose interpreter `" + runner::kit::shown_path(interpreter) + "` " + *problem;
    }
    if (fs::path(interpreter).filename() == "env" && !argument.empty() && !argument.starts_with('-') &&
        argument.find_first_of(" \t/") == std::string_view::npos &&
        !(path_variable && on_path(argument, *path_variable))) {
        return "is a script run by `" + runner::kit::visible_controls(interpreter + " " + std::string(argument)) +
               "`, and `" + runner::kit::visible_controls(argument) + "` is not found on PATH (`" +
               path_variable.value_or("") + "`)";
    }
    return std::nullopt;
}

// What keeps the tool at `path` from running, as a reason; nullopt when a
// look finds nothing.
std::optional<std::string> not_runnable(const fs::path& path, const std::optional<std::string>& path_variable) {
    if (auto problem = file_problem(path)) {
        return problem;
    }
    return script_problem(path, path_variable);
}

// The same for a tool that `path` names: on Windows a name without an
// extension also names that name with ".exe", which is what starting it
// runs when the name itself is not there.
std::optional<std::string> tool_not_runnable(const fs::path& path, const std::optional<std::string>& path_variable) {
    auto reason = not_runnable(path, path_variable);
    if (reason && windows_paths && !path.has_extension()) {
        fs::path exe = path;
        exe += ".exe";
        if (!not_runnable(exe, path_variable)) {
            return std::nullopt;
        }
    }
    return reason;
}

}  // namespace

std::optional<std::string> tool_problem(const std::optional<std::string>& kivo_binary_value,
                                        const std::string& resolved, const std::optional<std::string>& path_variable) {
    const std::string named = kivo_binary_value ? "KIVO_BINARY is `" + *kivo_binary_value + "`"
                                                : "KIVO_BINARY is not set, and the build's own tool `" + resolved + "`";
    if (resolved.empty()) {
        return named + ", which names no file";
    }
    if (resolved.find_first_of(path_separators) == std::string::npos) {
        if (path_variable && on_path(resolved, *path_variable)) {
            return std::nullopt;
        }
        return named + ", a name not found on PATH (`" + path_variable.value_or("") + "`)";
    }
    const auto reason = tool_not_runnable(runner::kit::path_from_text(resolved), path_variable);
    if (!reason) {
        return std::nullopt;
    }
    if (!kivo_binary_value) {
        return named + " " + *reason;
    }
    if (*kivo_binary_value == resolved) {
        return named + ", which " + *reason;
    }
    return named + ", resolved against the working directory to `" + resolved + "`, which " + *reason;
}

std::string not_text_problem(std::string_view bytes, const std::string& resolved) {
    return "KIVO_BINARY is " + runner::kit::shell_quoted(bytes) +
           ", which is not UTF-8 text: a value that is not text counts as unset, so the cases run the build's own "
           "tool `" +
           resolved + "`, not the one it names";
}

void warn_if_tool_cannot_run() {
    if (!runner::kit::environment("KIVO_BINARY")) {
        if (const auto bytes = runner::kit::environment_bytes("KIVO_BINARY")) {
            std::cerr << "warning: " << not_text_problem(*bytes, kivo_binary()) << '\n' << std::flush;
        }
    }
    if (const auto problem =
            tool_problem(runner::kit::environment("KIVO_BINARY"), kivo_binary(), runner::kit::environment("PATH"))) {
        std::cerr << "warning: " << *problem << '\n' << std::flush;
    }
}

// ---------------------------------------------------------------------------
// What a failure's notes say about the tool

namespace {

// "note: its standard output, <n> bytes:" and the text, or the first
// shown_stream_bytes of it and how many more bytes there were
// (runner::kit::stream_notes).
std::string stream_notes(std::string_view name, const RecordedStream& stream) {
    return runner::kit::stream_notes(name, stream.text(), stream.size, shown_stream_bytes);
}

}  // namespace

std::string ending_note(const ToolRun& run) {
    if (run.run_error) {
        return "note: the tool did not run: " + *run.run_error + "\n";
    }
    if (run.status) {
        const std::string meaning = runner::kit::exit_code_meaning(*run.status);
        return "note: the tool exited with status " + std::to_string(*run.status) +
               (meaning.empty() ? std::string() : " (" + meaning + ")") + "\n";
    }
    std::string note = "note: the tool ";
    if (run.timed_out) {
        note += "was still running when the time limit (" + std::string(runner::kit::tool_timeout_name()) +
                ") ran out, and ";
    }
    if (!run.signal) {
        // Windows has no signals: what ends a tool there ends its job object.
        return note +
               (windows_paths ? "was ended with its " + std::string(runner::kit::tool_group_name())
                              : std::string("was ended by a signal")) +
               "\n";
    }
    return note + "was ended by signal " + std::to_string(*run.signal) + " (" + runner::kit::signal_name(*run.signal) +
           ")\n";
}

std::string command_notes(const ToolRun& run) {
    // How it ended first: what the failure differs in when nothing before
    // says so, as the first line of the notes.
    std::string notes =
        ending_note(run) + (run.run_error ? "note: it was to run as: " : "note: it ran as: ") + run.command_line + "\n";
    if (!run.cmd_command_line.empty()) {
        notes += "note: the same in cmd: " + run.cmd_command_line + "\n";
    }
    return notes;
}

std::string run_notes(const ToolRun& run) {
    if (run.run_error) {
        return command_notes(run);
    }
    return command_notes(run) + stream_notes("standard output", run.out) + stream_notes("standard error", run.err);
}

// ---------------------------------------------------------------------------
// Sandbox home

SandboxHome::SandboxHome(runner::kit::TempDir dir)
    : dir_(std::move(dir)),
      exceptions_at_start_(std::uncaught_exceptions()),
      keep_on_failure_(runner::kit::keep_sandbox()),
      explain_(runner::kit::explain()),
      engine_outputs_(!runner::kit::environment("TEST_UNDECLARED_OUTPUTS_DIR").value_or("").empty()) {}

SandboxHome::~SandboxHome() {
    const bool failing = std::uncaught_exceptions() > exceptions_at_start_;
    // A case whose tool run was ended because the run is stopping did not
    // fail: its sandbox shows nothing worth keeping.
    if (!failing || path().empty() || runner::kit::run_stopping()) {
        return;
    }
    const auto copy = runner::kit::copy_to_engine_outputs(path());
    if (last_run_) {
        runner::kit::add_failure_notes(run_notes(*last_run_));
        if (copy && (keep_on_failure_ || explain_)) {
            save_beside_engine_copy(*copy);
        }
    }
    if (keep_on_failure_) {
        report_kept(dir_.keep());
    }
}

bool SandboxHome::records_whole_streams() const {
    // A kept sandbox gets the whole output beside it, and so does the build
    // engine's copy of a sandbox, with either setting on.
    return keep_on_failure_ || (explain_ && engine_outputs_);
}

namespace {

// Fails with the form of a result holding an error, whose text says what
// could not be done to which path: "Too many open files" alone names neither.
void unwrap_on(std::error_code error, std::string_view action, const fs::path& path, runner::SourceLocation where) {
    if (error) {
        runner::unwrap(
            runner::Expected<void, std::string>(runner::unexpected(
                std::string(action) + " `" + runner::kit::path_text(path) + "`: " + runner::describe(error))),
            where);
    }
}

}  // namespace

fs::path SandboxHome::make_dir(std::string_view relative, runner::SourceLocation where) const {
    fs::path dir = (path() / runner::kit::path_from_text(relative)).make_preferred();
    std::error_code error;
    fs::create_directories(dir, error);
    unwrap_on(error, "cannot create", dir, where);
    return dir;
}

void SandboxHome::write_file(std::string_view relative, std::string_view bytes, runner::SourceLocation where) const {
    const fs::path file = (path() / runner::kit::path_from_text(relative)).make_preferred();
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    unwrap_on(error, "cannot create", file.parent_path(), where);
    const auto written = runner::kit::write_file(file, bytes);
    unwrap_on(written ? std::error_code() : written.error(), "cannot write", file, where);
}

namespace {

// Writes `bytes` to `file`, which must be new; the error as a note's text.
std::optional<std::string> save_new(const fs::path& file, std::string_view bytes) {
    const auto saved = runner::kit::write_new_file(file, bytes);
    if (!saved) {
        return runner::kit::shown_path(file) + ": " + runner::describe(saved.error());
    }
    return std::nullopt;
}

}  // namespace

void SandboxHome::report_kept(const fs::path& kept) const {
    std::cerr << "note: sandbox kept at " << runner::kit::shown_path(kept) << '\n';
    if (!last_run_) {
        return;
    }
    std::cerr << command_notes(*last_run_);
    const auto save = [&](const char* stream, const char* extension, const RecordedStream& recorded) {
        const fs::path file = fs::path(kept) += extension;
        if (const auto failed = save_new(file, recorded.text())) {
            std::cerr << "note: its " << stream << " could not be saved in " << *failed << '\n';
        } else {
            std::cerr << "note: its " << stream << " is saved in " << runner::kit::shown_path(file) << '\n';
        }
    };
    save("standard output", ".stdout", last_run_->out);
    save("standard error", ".stderr", last_run_->err);
}

// Under a build engine the sandbox's own path is gone after the run: what
// the tool printed and how to run it again go beside the copy the engine
// keeps, named after it.
void SandboxHome::save_beside_engine_copy(const fs::path& copy) const {
    const std::string command = "#!/bin/sh\n# The run of the tool in this case; its home was " +
                                runner::kit::path_text(path()) + ", copied to " +
                                runner::kit::path_text(copy.filename()) + "/ beside this file.\n" +
                                last_run_->command_line + "\n";
    for (const auto& [extension, bytes] :
         {std::pair{".stdout", last_run_->out.text()}, std::pair{".stderr", last_run_->err.text()},
          std::pair{".command", std::string_view(command)}}) {
        if (const auto failed = save_new(fs::path(copy) += extension, bytes)) {
            std::cerr << "note: the build engine's outputs could not take " << *failed << '\n';
            return;
        }
    }
    std::cerr << "note: the tool's standard output, standard error and command are saved beside the sandbox's copy "
                 "as "
              << runner::kit::shown_path(copy.filename()) << ".stdout, .stderr and .command\n";
}

namespace {

// Sandbox homes go to the test's private temporary directory when a build
// engine names one, else to the usual one.
runner::Expected<runner::kit::TempDir, std::string> new_temp_dir() {
    const fs::path parent = runner::kit::sandbox_parent();
    auto created = runner::kit::TempDir::create_in(parent, ".tmp");
    if (!created) {
        return runner::unexpected(std::string("cannot make a sandbox home in `" + runner::kit::shown_path(parent) +
                                              "`: " + runner::describe(created.error())));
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

}  // namespace

SandboxHome make_home(runner::SourceLocation where) {
    SandboxHome home(runner::unwrap(new_temp_dir(), where));
    const std::string tool = settings_path_text(kivo_binary());
    home.write_file(".claude/settings.json",
                    R"({"env":{"KIVO":")" + tool + R"(","LIVE":")" + tool + R"( live"},"hooks":{}})", where);
    return home;
}

// ---------------------------------------------------------------------------
// Running the tool

LiveCommand& LiveCommand::arg(std::string argument) {
    command_.args.push_back(std::move(argument));
    return *this;
}

LiveCommand& LiveCommand::args(std::initializer_list<std::string_view> arguments) {
    for (const std::string_view argument : arguments) {
        command_.args.emplace_back(argument);
    }
    return *this;
}

LiveCommand& LiveCommand::current_dir(fs::path dir) {
    command_.working_dir = std::move(dir);
    return *this;
}

LiveCommand& LiveCommand::recorded_in(const SandboxHome& home) {
    home_ = &home;
    return *this;
}

runner::Expected<CommandOutput, std::string> LiveCommand::output() const {
    runner::kit::ToolCommand command = command_;
    auto limit = runner::kit::tool_timeout();
    if (!limit) {
        return runner::unexpected(std::move(limit).error().message);
    }
    const std::optional<std::chrono::seconds> seconds = *limit;
    if (seconds) {
        command.time_limit = *seconds;
    }
    WatchedToolRun watched;
    auto result = runner::kit::run_tool(command);
    watched.end();
    if (!result) {
        std::string error = runner::describe(result.error());
        if (home_ != nullptr) {
            home_->record_run({shell_command_line(), std::nullopt, std::nullopt, false, {}, {}, error, cmd_line()});
        }
        return runner::unexpected(std::move(error));
    }
    runner::kit::ToolOutput& tool = *result;
    CommandOutput output{tool.exit_code, std::make_shared<const Bytes>(std::move(tool.out)),
                         std::make_shared<const Bytes>(std::move(tool.err))};
    if (home_ != nullptr) {
        // The whole of a stream is shared, never copied; else only what the
        // notes show is kept, and the case alone holds the rest.
        const bool whole = home_->records_whole_streams();
        const auto record = [whole](const std::shared_ptr<const Bytes>& bytes) {
            if (whole || bytes->size() <= shown_stream_bytes) {
                return RecordedStream{bytes, bytes->size()};
            }
            const auto end = bytes->begin() + static_cast<std::ptrdiff_t>(shown_stream_bytes);
            return RecordedStream{std::make_shared<const Bytes>(bytes->begin(), end), bytes->size()};
        };
        home_->record_run({shell_command_line(), output.status, tool.signal, tool.timed_out, record(output.out),
                           record(output.err), std::nullopt, cmd_line()});
    }
    if (tool.timed_out) {
        return runner::unexpected(std::string("`" + command_line() + "` was still running after " +
                                              std::to_string(seconds->count()) + " s, the limit set by " +
                                              std::string(runner::kit::tool_timeout_name()) + "; its " +
                                              std::string(runner::kit::tool_group_name()) + " was ended"));
    }
    return output;
}

CommandOutput LiveCommand::run(std::string_view launch_failure, runner::SourceLocation where) const {
    return runner::expect(output(), launch_failure, where);
}

std::string LiveCommand::command_line() const {
    std::string line = command_.program;
    for (const auto& argument : command_.args) {
        line += ' ';
        line += argument;
    }
    return line;
}

std::string LiveCommand::shell_command_line() const {
    std::error_code error;
    const fs::path dir = command_.working_dir.value_or(fs::current_path(error));
    std::string line = "cd " + runner::kit::shell_quoted(runner::kit::path_text(dir)) + " &&";
    for (const auto& [name, value] : command_.env) {
        line += ' ' + name + '=' + runner::kit::shell_quoted(value);
    }
    line += ' ' + runner::kit::shell_quoted(command_.program);
    for (const std::string& argument : command_.args) {
        line += ' ' + runner::kit::shell_quoted(argument);
    }
    return line;
}

std::string LiveCommand::cmd_line() const {
    return windows_paths ? runner::kit::cmd_command_line(command_) : std::string();
}

LiveCommand live_command(const fs::path& home) {
    runner::kit::ToolCommand command;
    command.program = kivo_binary();
    command.args.emplace_back("live");
    command.env.emplace_back("HOME", runner::kit::path_text(home));
    command.env.emplace_back("USERPROFILE", runner::kit::path_text(home));
    command.env.emplace_back("ZEB_HOME", runner::kit::path_text(home / ".zeb"));
    return LiveCommand(std::move(command));
}

LiveCommand live_command(const SandboxHome& home) { return live_command(home.path()).recorded_in(home); }

// ---------------------------------------------------------------------------
// Golden expectation store

fs::path golden_dir() { return runner::kit::path_from_text(built_project_root()) / "tests" / "golden" / "live"; }

runner::Expected<std::string, std::string> read_text(const fs::path& path) {
    auto read = runner::kit::read_file(path);
    if (!read) {
        return runner::unexpected(runner::describe(read.error()));
    }
    if (!runner::kit::is_well_formed_utf8(*read)) {
        return runner::unexpected(std::string("stream did not contain valid UTF-8"));
    }
    return std::move(read).value();
}

namespace {

runner::Expected<std::int32_t, std::string> parse_exit_code(std::string_view text) {
    const ParsedI32 parsed = parse_i32(trim_white_space(text));
    if (!parsed.error_kind.empty()) {
        return runner::unexpected(std::string("ParseIntError { kind: " + std::string(parsed.error_kind) + " }"));
    }
    return parsed.value;
}

}  // namespace

std::int32_t read_golden_exitcode(std::string_view golden_case, runner::SourceLocation where) {
    const fs::path path = golden_dir() / (std::string(golden_case) + ".exitcode");
    auto text = read_text(path);
    if (!text.has_value()) {
        runner::fail("Failed to read " + runner::kit::path_text(path) + ": " + text.error(), where);
    }
    return runner::unwrap(parse_exit_code(text.value()), where);
}

Bytes read_golden_stdout(std::string_view golden_case, runner::SourceLocation where) {
    const fs::path path = golden_dir() / (std::string(golden_case) + ".stdout");
    auto read = runner::kit::read_file(path);
    if (!read) {
        runner::fail("Failed to read " + runner::kit::path_text(path) + ": " + runner::describe(read.error()), where);
    }
    return Bytes(read->begin(), read->end());
}

std::string exitcode_file_text(std::int32_t code, std::string_view previous) {
    return std::to_string(code) + (previous.ends_with("\r\n") ? "\r\n" : "\n");
}

std::string exitcode_change(std::string_view file, std::string_view before, std::int32_t code) {
    return "updated " + std::string(golden_label) + "/" + std::string(file) + ": " + std::string(before) + " -> " +
           std::to_string(code);
}

std::string stdout_change(std::string_view file, const std::optional<std::string_view>& before, std::string_view after,
                          std::string_view unread) {
    const runner::kit::DiffLineCounts lines = runner::kit::diff_line_counts(before.value_or(""), after);
    return "updated " + std::string(golden_label) + "/" + std::string(file) + ": " +
           (before ? std::to_string(before->size()) : std::string(unread)) + " -> " + std::to_string(after.size()) +
           " bytes, +" + std::to_string(lines.added) + " -" + std::to_string(lines.removed) + " lines";
}

namespace {

std::string golden_file_name(std::string_view golden_case, std::string_view extension) {
    return std::string(golden_case) + std::string(extension);
}

// Rewrites a golden file with `bytes` for KIVO_TEST_UPDATE_GOLDEN, noting
// `change` for the run's end; a file that cannot be written fails the case
// at `where`.
void update_golden_file(const fs::path& path, std::string_view bytes, std::string change,
                        runner::SourceLocation where) {
    const auto updated = runner::kit::update_expectation_file(path, bytes, std::move(change));
    if (!updated) {
        runner::fail("Failed to update " + runner::kit::path_text(path) + ": " + runner::describe(updated.error()),
                     where);
    }
}

// What an update says a golden file held that could not be read: nothing,
// or something it could not see.
std::string_view unread_golden(std::error_code error) {
    return error == std::errc::no_such_file_or_directory ? "none" : "unreadable";
}

// With KIVO_TEST_UPDATE_GOLDEN: <golden_case>.exitcode holds `code` after
// this, rewritten when it held another code, none, or no readable one.
void update_golden_exitcode(std::string_view golden_case, std::int32_t code, runner::SourceLocation where) {
    const std::string file = golden_file_name(golden_case, ".exitcode");
    const fs::path path = golden_dir() / file;
    const auto read = runner::kit::read_file(path);
    std::string before;
    if (!read) {
        before = unread_golden(read.error());
    } else if (runner::kit::is_well_formed_utf8(*read)) {
        const auto golden = parse_exit_code(*read);
        if (golden && *golden == code) return;
        before = golden ? std::to_string(*golden) : "malformed";
    } else {
        before = "malformed";
    }
    update_golden_file(path, exitcode_file_text(code, read ? std::string_view(*read) : std::string_view()),
                       exitcode_change(file, before, code), where);
}

}  // namespace

CommandOutput run_golden(const SandboxHome& home, std::string_view golden_case,
                         std::initializer_list<std::string_view> args, std::string_view launch_failure,
                         runner::SourceLocation where) {
    CommandOutput output = live_command(home).args(args).run(launch_failure, where);
    const std::int32_t code = output.exit_code();
    if (runner::kit::update_expectations()) {
        if (!output.status) {
            // A crash is no behaviour to expect.
            runner::fail(
                "KIVO_TEST_UPDATE_GOLDEN takes only a run that exited: the tool was ended by a signal, so "
                "the golden files of " +
                    std::string(golden_case) + " stay as they are",
                where);
        }
        update_golden_exitcode(golden_case, code, where);
        return output;
    }
    runner::check_eq(
        code, read_golden_exitcode(golden_case, where),
        [&] { return "exit code mismatch for " + std::string(golden_case); }, where);
    return output;
}

void check_golden_stdout(const CommandOutput& output, std::string_view golden_case, runner::SourceLocation where) {
    if (runner::kit::update_expectations()) {
        const std::string file = golden_file_name(golden_case, ".stdout");
        const fs::path path = golden_dir() / file;
        const std::string_view actual = as_chars(output.stdout_bytes());
        const auto read = runner::kit::read_file(path);
        if (read && *read == actual) return;
        std::string change = read ? stdout_change(file, *read, actual)
                                  : stdout_change(file, std::nullopt, actual, unread_golden(read.error()));
        update_golden_file(path, actual, std::move(change), where);
        return;
    }
    const Bytes golden = read_golden_stdout(golden_case, where);
    const Bytes& actual = output.stdout_bytes();
    if (actual != golden) {
        const std::string file = runner::kit::path_text(golden_dir() / (std::string(golden_case) + ".stdout"));
        runner::kit::add_failure_notes(
            "note: standard output differs from the golden file " + file + ":\n" +
            runner::kit::unified_diff(as_chars(golden), as_chars(actual), file, "standard output", shown_stream_bytes));
    }
    runner::check_eq(actual, golden, where);
}

// ---------------------------------------------------------------------------
// Agent registry fixture

void write_agent_registry(const SandboxHome& home, std::string_view text, runner::SourceLocation where) {
    home.write_file("repo/.claude/LIVE_AGENT_IDS.json", text, where);
}

std::string three_agent_registry(std::chrono::system_clock::time_point now) {
    using runner::kit::utc_timestamp;
    using std::chrono::days;
    using std::chrono::hours;
    return R"({"version":2,"ids":[{"id":"grumbo","last_active":")" + utc_timestamp(now - days(5)) +
           R"("},{"id":"fenwit","last_active":")" + utc_timestamp(now - hours(3)) +
           R"("},{"id":"plixter","last_active":")" + utc_timestamp(now - days(1)) + R"("}],"last_used":"fenwit"})";
}

// ---------------------------------------------------------------------------
// The picker's JSON answer

json parse_answer(const CommandOutput& output, std::string_view failure_text, runner::SourceLocation where) {
    return runner::expect(parse_json(trim_white_space(output.stdout_text())), failure_text, where);
}

std::string answer_notes(const JsonAt& at, std::string_view expected, std::optional<std::string_view> found) {
    std::string notes = "note: the answer differs at " + at.path() + ": expected " + std::string(expected) + ", found ";
    if (found) {
        notes += *found;
    } else if (at.missing().empty()) {
        notes += json_text(at.value(), false, 256);
    } else {
        notes += "null (" + at.missing() + ")";
    }
    notes += "\nnote: the answer, as JSON:\n";
    notes += json_text(at.root(), true, shown_stream_bytes);
    notes += '\n';
    return notes;
}

std::string json_mismatch_notes(const JsonAt& found, Text expected) {
    return answer_notes(found, runner::kit::json_string(expected.text));
}

std::string string_at(const JsonAt& at, runner::SourceLocation where) {
    if (!at.is_string()) {
        runner::kit::add_failure_notes(answer_notes(at, "a string"));
    }
    return runner::unwrap(string_of(at), where);
}

JsonLength length(const JsonAt& at) { return JsonLength{at, at.size()}; }

}  // namespace live_suite
