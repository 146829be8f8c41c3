#pragma once

// Running a child process to completion with captured output.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace runner::platform {

struct ChildCommand {
    // Searched in PATH when it holds no slash.
    std::string program;
    // Arguments after the program name, passed as they are, never through a shell.
    std::vector<std::string> args;
    // Set over the inherited environment, in order; a later entry replaces an
    // earlier one of the same name.
    std::vector<std::pair<std::string, std::string>> env;
    // Removed from the inherited environment.
    std::vector<std::string> env_remove;
    // The child's working directory; the parent's when unset.
    std::optional<std::filesystem::path> working_dir;
    // Written to the child's standard input, which is then closed.
    std::string input;
};

struct ChildOutput {
    // The exit code, or nullopt when the child was ended by a signal.
    std::optional<std::int32_t> exit_code;
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> err;
};

// Starts `command` with its three standard streams on pipes (every
// descriptor close-on-exec, default signal dispositions and an empty signal
// mask in the child), drains standard output and standard error at the same
// time on two reader threads, closes standard input after writing `input`,
// and waits for the child without a time limit, retrying on interruption.
// Returns the error that kept the child from starting, or of the wait.
std::variant<ChildOutput, std::error_code> run_to_completion(const ChildCommand& command);

}  // namespace runner::platform
