#include "live_support.hpp"

#include <cstdio>
#include <exception>
#include <iostream>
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
    std::string out;
    out.reserve(message.size() + text.view().size());
    out += message;
    out += text.view();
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
            std::string out;
            out.reserve(message.size() + text.size());
            out += message;
            out += text;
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
    std::string value = runner::kit::environment("KIVO_BINARY").value_or(KIVO_DEFAULT_BINARY);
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

}  // namespace

const std::string& kivo_binary() {
    static const std::string path = tool_path_at_start();
    return path;
}

// ---------------------------------------------------------------------------
// Sandbox home

SandboxHome::SandboxHome(runner::kit::TempDir dir)
    : dir_(std::move(dir)),
      exceptions_at_start_(std::uncaught_exceptions()),
      keep_on_failure_(runner::kit::keep_sandbox()) {}

SandboxHome::~SandboxHome() {
    const bool failing = std::uncaught_exceptions() > exceptions_at_start_;
    // A case whose tool run was ended because the run is stopping did not
    // fail: its sandbox shows nothing worth keeping.
    if (!failing || path().empty() || runner::kit::run_stopping()) {
        return;
    }
    runner::kit::copy_to_engine_outputs(path());
    if (keep_on_failure_) {
        report_kept(dir_.keep());
    }
}

fs::path SandboxHome::make_dir(std::string_view relative, runner::SourceLocation where) const {
    fs::path dir = path() / relative;
    std::error_code error;
    fs::create_directories(dir, error);
    runner::unwrap(error, where);
    return dir;
}

void SandboxHome::write_file(std::string_view relative, std::string_view bytes, runner::SourceLocation where) const {
    const fs::path file = path() / relative;
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    runner::unwrap(error, where);
    runner::unwrap(runner::kit::write_file(file, bytes), where);
}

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
        const auto saved = runner::kit::write_new_file(file, as_chars(bytes));
        if (!saved) {
            std::cerr << "note: its " << stream << " could not be saved in " << file.native() << ": "
                      << runner::describe(saved.error()) << '\n';
        } else {
            std::cerr << "note: its " << stream << " is saved in " << file.native() << '\n';
        }
    };
    save("standard output", ".stdout", last_run_->stdout_bytes);
    save("standard error", ".stderr", last_run_->stderr_bytes);
}

namespace {

// Sandbox homes go to the test's private temporary directory when a build
// engine names one, else to the usual one.
runner::Expected<runner::kit::TempDir, std::string> new_temp_dir() {
    const fs::path parent = runner::kit::sandbox_parent();
    auto created = runner::kit::TempDir::create_in(parent, ".tmp");
    if (!created) {
        return runner::unexpected(std::string("cannot make a sandbox home in `" + parent.native() +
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
        return runner::unexpected(std::move(limit).error());
    }
    const std::optional<std::chrono::seconds> seconds = *limit;
    if (seconds) {
        command.time_limit = *seconds;
    }
    auto result = runner::kit::run_tool(command);
    if (!result) {
        return runner::unexpected(runner::describe(result.error()));
    }
    runner::kit::ToolOutput& tool = *result;
    CommandOutput output{tool.exit_code, std::move(tool.out), std::move(tool.err)};
    if (home_ != nullptr && home_->records_runs()) {
        home_->record_run({shell_command_line(), output.status, output.stdout_bytes, output.stderr_bytes});
    }
    if (tool.timed_out) {
        return runner::unexpected(std::string(
            "`" + command_line() + "` was still running after " + std::to_string(seconds->count()) +
            " s, the limit set by " + std::string(runner::kit::tool_timeout_name()) + "; its process group was ended"));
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
    std::string line = "cd " + runner::kit::shell_quoted(dir.native()) + " &&";
    for (const auto& [name, value] : command_.env) {
        line += ' ' + name + '=' + runner::kit::shell_quoted(value);
    }
    line += ' ' + runner::kit::shell_quoted(command_.program);
    for (const std::string& argument : command_.args) {
        line += ' ' + runner::kit::shell_quoted(argument);
    }
    return line;
}

LiveCommand live_command(const fs::path& home) {
    runner::kit::ToolCommand command;
    command.program = kivo_binary();
    command.args.emplace_back("live");
    command.env.emplace_back("HOME", home.native());
    command.env.emplace_back("USERPROFILE", home.native());
    command.env.emplace_back("ZEB_HOME", (home / ".zeb").native());
    return LiveCommand(std::move(command));
}

LiveCommand live_command(const SandboxHome& home) { return live_command(home.path()).recorded_in(home); }

// ---------------------------------------------------------------------------
// Golden expectation store

fs::path golden_dir() { return fs::path(KIVO_PROJECT_ROOT) / "tests/golden/live"; }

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
        runner::fail("Failed to read " + path.native() + ": " + text.error(), where);
    }
    return runner::unwrap(parse_exit_code(text.value()), where);
}

Bytes read_golden_stdout(std::string_view golden_case, runner::SourceLocation where) {
    const fs::path path = golden_dir() / (std::string(golden_case) + ".stdout");
    auto read = runner::kit::read_file(path);
    if (!read) {
        runner::fail("Failed to read " + path.native() + ": " + runner::describe(read.error()), where);
    }
    return Bytes(read->begin(), read->end());
}

CommandOutput run_golden(const SandboxHome& home, std::string_view golden_case,
                         std::initializer_list<std::string_view> args, std::string_view launch_failure,
                         runner::SourceLocation where) {
    CommandOutput output = live_command(home).args(args).run(launch_failure, where);
    const std::int32_t code = output.exit_code();
    runner::check_eq(
        code, read_golden_exitcode(golden_case, where),
        [&] { return "exit code mismatch for " + std::string(golden_case); }, where);
    return output;
}

void check_golden_stdout(const CommandOutput& output, std::string_view golden_case, runner::SourceLocation where) {
    runner::check_eq(output.stdout_bytes, read_golden_stdout(golden_case, where), where);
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

// The reader would take a NUL byte for the end of the input and skip a
// byte-order mark: neither is part of a JSON text.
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

json parse_answer(const CommandOutput& output, std::string_view failure_text, runner::SourceLocation where) {
    return runner::expect(parse_json(trim_white_space(output.stdout_text())), failure_text, where);
}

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

}  // namespace live_suite

namespace {

// An array or object of the walk below, and its next member.
struct Open {
    const nlohmann::json* container;
    nlohmann::json::const_iterator next;
};

// Writes a scalar whole, or the start of an array or object, which is then
// pushed to be continued.
void write_or_open(std::string& out, std::vector<Open>& open, const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::null: out += "Null"; return;
        case Type::boolean: out += value.get<bool>() ? "Bool(true)" : "Bool(false)"; return;
        case Type::number_integer:
        case Type::number_unsigned:
        case Type::number_float: out += "Number(" + value.dump() + ")"; return;
        case Type::string: out += "String(" + runner::debug_quoted(value.get_ref<const std::string&>()) + ")"; return;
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

}  // namespace

// The walk keeps its open arrays and objects on a stack of its own: a value
// the tool nests as deep as the parser allows must not overflow the thread's.
std::string runner::Debug<nlohmann::json>::format(const nlohmann::json& root) {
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
