/*
 * Forwards most calls to helpers for the platform, the settings and text, and adds the test
 * runner's bookkeeping where a bare result is not enough: a timed-out tool marks the failure, a
 * rewritten expectation file leaves a line for the report. Settings are looked up through
 * process_env at the point of use. One stop signal, platform::process_run_stop(), both answers
 * run_stopping() and cuts short the copy of a sandbox. Many functions here share their name with
 * the one they call in runner or platform, so the qualifier on such a call is needed: without it
 * the function would find itself and recurse.
 */
#include "runner/kit.hpp"

#include <cstdio>
#include <iostream>
#include <utility>
#include <variant>

#include "runner/core/capture.hpp"
#include "runner/core/expectation_updates.hpp"
#include "runner/core/failure.hpp"
#include "runner/core/settings.hpp"
#include "runner/platform/command_line.hpp"
#include "runner/platform/copy_tree.hpp"
#include "runner/platform/environment.hpp"
#include "runner/platform/file.hpp"
#include "runner/platform/paths.hpp"
#include "runner/platform/platform.hpp"
#include "runner/platform/process.hpp"
#include "runner/platform/signals.hpp"
#include "runner/platform/temp_dir.hpp"
#include "runner/run/engine.hpp"
#include "runner/text/diff.hpp"
#include "runner/text/escape.hpp"
#include "runner/text/utc_time.hpp"
#include "runner/text/utf8.hpp"

namespace runner::kit {

namespace {

namespace fs = std::filesystem;

}  // namespace

// ---------------------------------------------------------------------------
// Temporary directories

fs::path temp_root() { return platform::temp_root(); }

// An empty variable counts as unset. One that is not valid UTF-8 does too, since process_env gives
// no value for it (see environment()), and the sandboxes then go under the ordinary temporary
// root.
fs::path sandbox_parent() {
    const auto engine_tmpdir = process_env(env::test_tmpdir);
    return engine_tmpdir && !engine_tmpdir->empty() ? platform::path_from_text(*engine_tmpdir) : platform::temp_root();
}

// ---------------------------------------------------------------------------
// Running a tool

Expected<ToolOutput, std::error_code> run_tool(const ToolCommand& command) {
    auto ran = platform::run_to_completion(command);
    // A run that timed out still comes back as a value, not as an error, so the limit has to be
    // read from the output. The mark is set before returning, ahead of whichever check then fails
    // on the cut-off output.
    if (ran && ran->timed_out) {
        // Should the case fail now, it failed for time.
        runner::mark_failure_timeout();
    }
    return ran;
}

std::string_view tool_group_name() { return platform::tool_group_name(); }

std::string exit_code_meaning(std::int32_t code) { return platform::exit_code_meaning(code); }

bool run_stopping() { return platform::process_run_stop().requested(); }

// ---------------------------------------------------------------------------
// Files

Expected<std::string, std::error_code> read_file(const fs::path& path) { return platform::read_file(path); }

Expected<void, std::error_code> write_file(const fs::path& path, std::string_view bytes) {
    return platform::write_file(path, bytes);
}

bool update_expectations() { return env::read_update_golden(process_env); }

Expected<void, std::error_code> update_expectation_file(const fs::path& path, std::string_view bytes,
                                                        std::string change) {
    // The note comes only after the replacement succeeded, so the runner never reports a change
    // that is not on disk. On failure `change` is dropped and the caller gets the error.
    if (auto replaced = platform::replace_file(path, bytes); !replaced) {
        return replaced;
    }
    note_expectation_update(std::move(change));
    return {};
}

Expected<void, std::error_code> write_new_file(const fs::path& path, std::string_view bytes) {
    return platform::write_new_file(path, bytes);
}

// ---------------------------------------------------------------------------
// The build engine's outputs

std::optional<fs::path> copy_to_engine_outputs(const fs::path& dir) {
    const auto outputs = process_env(env::undeclared_outputs_dir);
    if (!outputs || outputs->empty()) {
        return std::nullopt;
    }
    const fs::path destination(*outputs);
    const std::string name(current_thread_name());
    // The folder hoped for. It is kept to compare with what the copy reports, as the copy may have
    // had to choose another name.
    const fs::path target = destination / name;
    std::error_code ignored;  // the copy names the directory if it is still missing
    fs::create_directories(destination, ignored);
    const auto copied = platform::copy_tree(dir, destination, name, platform::process_run_stop());
    if (!copied) {
        const platform::CopyTreeError& failed = copied.error();
        std::cerr << "note: the sandbox could not be copied to " << shown_path(target) << ": ";
        // The failing path is written only when it differs from the target already named, so that
        // the line does not give the same path twice.
        if (failed.path != target) {
            std::cerr << shown_path(failed.path) << ": ";
        }
        std::cerr << describe(failed.error) << '\n';
        return std::nullopt;
    }
    const platform::CopiedTree& copy = *copied;
    if (copy.folder != target) {
        std::cerr << "note: " << shown_path(target) << " was taken; the sandbox is copied to "
                  << shown_path(copy.folder) << '\n';
    }
    // Entries left out do not make the copy fail: each gets its note, and the folder is still
    // returned.
    for (const auto& entry : copy.left_out) {
        std::cerr << "note: " << shown_path(entry.path) << " was left out of the sandbox's copy: " << entry.reason
                  << '\n';
    }
    return copy.folder;
}

// ---------------------------------------------------------------------------
// The current test and the settings a suite reads

std::string current_test_name() { return std::string(current_thread_name()); }

bool junit_file_requested() {
    const auto set = [](std::string_view name) {
        const auto value = process_env(name);
        return value && !value->empty();
    };
    return set(env::junit_file) || set(env::xml_output_file);
}

std::optional<std::string> environment(std::string_view name) { return process_env(name); }

std::optional<std::string> environment_bytes(std::string_view name) { return platform::environment_variable(name); }

std::vector<std::string_view> home_variable_names() { return platform::home_variable_names(); }

void write_to_stderr(std::string_view text) {
    // Goes through C's stderr, unlike the notes above, which use std::cerr and belong to the
    // test's output. The length is passed because a string_view need not end in NUL, and the flush
    // keeps the text from waiting in a buffer.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

bool keep_sandbox() { return env::read_keep_sandbox(process_env); }

bool explain() { return env::read_explain(process_env); }

void add_failure_notes(std::string_view notes) {
    if (runner::has_hidden_controls(notes)) {
        runner::add_failure_notes(runner::visible_controls(notes));
    } else {
        runner::add_failure_notes(notes);
    }
}

// Has three outcomes: an error for a malformed value, a success holding nullopt when no limit is
// set, and a success holding the seconds. Callers must test both layers.
Expected<std::optional<std::chrono::seconds>, Diagnostic> tool_timeout() {
    auto limit = env::read_tool_timeout(process_env);
    if (!limit) {
        return unexpected(std::move(limit).error());
    }
    return *limit;
}

std::string_view tool_timeout_name() { return env::tool_timeout; }

// ---------------------------------------------------------------------------
// Text

std::string shell_quoted(std::string_view word) { return runner::shell_quoted(word); }

namespace {

// `line` with every character that cmd.exe takes for its own outside double
// quotes escaped with ^. cmd's quotes toggle at every mark, escaped for the
// C runtime or not, so they are counted here the same way.
std::string cmd_escaped(std::string_view line) {
    std::string out;
    out.reserve(line.size() + 8);
    bool quoted = false;
    for (const char c : line) {
        if (c == '"') {
            // The mark itself is copied without a ^, and the state flips for what follows: a&"b&c"
            // becomes a^&"b&c", the second & being inside quotes.
            quoted = !quoted;
        } else if (!quoted && std::string_view("&|<>()^%").find(c) != std::string_view::npos) {
            out += '^';
        }
        out += c;
    }
    return out;
}

}  // namespace

std::string cmd_command_line(const ToolCommand& command) {
    std::error_code error;
    // value_or evaluates its argument even when a directory is given, so current_path runs every
    // time; the overload taking an error code keeps it from throwing.
    const fs::path dir = command.working_dir.value_or(fs::current_path(error));
    // Each piece is escaped by itself, with its quotes already in place so that they are counted
    // from its start. The && between pieces is added outside cmd_escaped, or it would turn into
    // ^&^& and no longer join commands.
    std::string line = "cd /d " + cmd_escaped("\"" + platform::path_text(dir) + "\"");
    for (const auto& [name, value] : command.env) {
        line += " && set " + cmd_escaped("\"" + name + "=" + value + "\"");
    }
    // Quoting for the C runtime comes first and the escapes for cmd second, because cmd reads the
    // line first and removes its ^ before the program splits what is left.
    line += " && " + cmd_escaped(platform::windows_command_line(command.program, command.args));
    return line;
}

std::string path_text(const std::filesystem::path& path) { return platform::path_text(path); }

std::string visible_controls(std::string_view text) { return runner::visible_controls(text); }

void append_visible_controls(std::string& out, std::string_view text) { runner::append_visible_controls(out, text); }

std::string shown_path(const std::filesystem::path& path) {
    std::string text = platform::path_text(path);
    // Both tests are needed: an escape character is well-formed UTF-8 and yet would act on a
    // terminal.
    if (runner::is_well_formed_utf8(text) && !runner::has_hidden_controls(text)) {
        return text;
    }
    return runner::shell_quoted(text);
}

fs::path path_from_text(std::string_view text) { return platform::path_from_text(std::string(text)); }

std::string signal_name(int signal) {
    if (const std::string_view name = platform::signal_name(signal); !name.empty()) {
        return std::string(name);
    }
    return "signal " + std::to_string(signal);
}

bool is_well_formed_utf8(std::string_view bytes) { return runner::is_well_formed_utf8(bytes); }

std::string utf8_lossy(std::string_view bytes) { return runner::utf8_lossy(bytes); }

std::string_view utf8_cut(std::string_view text, std::size_t budget) { return runner::utf8_cut(text, budget); }

std::string unified_diff(std::string_view expected, std::string_view actual, std::string_view expected_label,
                         std::string_view actual_label, std::size_t limit) {
    return runner::unified_diff(expected, actual, expected_label, actual_label, limit);
}

// The two DiffLineCounts are separate types, copied field by field, so that kit.hpp need not
// include runner/text/diff.hpp.
DiffLineCounts diff_line_counts(std::string_view before, std::string_view after) {
    const runner::DiffLineCounts counts = runner::diff_line_counts(before, after);
    return DiffLineCounts{counts.added, counts.removed};
}

// With 6 bytes "hello\n" and a limit of 4, the result is "6 bytes, the first 4:", then "hell" on
// its own line, then "2 more bytes".
std::string stream_notes(std::string_view name, std::string_view recorded, std::size_t size, std::size_t limit) {
    if (size == 0) {
        return "note: its " + std::string(name) + " is empty\n";
    }
    const std::string_view shown = utf8_cut(recorded, limit);
    // Compared with `size`, not with recorded.size(), so that it holds both when the limit cut the
    // text and when fewer bytes were recorded than written.
    const bool cut = shown.size() < size;
    // Decoding may change the length, as one bad byte becomes the three bytes of U+FFFD, so the
    // counts in the notes come from `shown`, not from `text`.
    const std::string text = utf8_lossy(shown);
    std::string notes = "note: its " + std::string(name) + ", " + std::to_string(size) + " bytes";
    if (cut) {
        // A cut text says nothing about its line end, since the stream's real end is not shown.
        notes += ", the first " + std::to_string(shown.size());
    } else if (!text.ends_with('\n')) {
        notes += ", with no line end at the end";
    }
    notes += ":\n";
    notes += text;
    // Added even after a cut, so that the closing note starts on a line of its own.
    if (!text.ends_with('\n')) {
        notes += '\n';
    }
    if (cut) {
        notes +=
            "note: ... and " + std::to_string(size - shown.size()) + " more bytes of its " + std::string(name) + "\n";
    }
    return notes;
}

std::string utc_timestamp(std::chrono::system_clock::time_point time) { return runner::utc_timestamp(time); }

}  // namespace runner::kit
