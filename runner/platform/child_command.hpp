#pragma once

// What a child process is started with, and what a run of it gives back.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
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
    // How long the child may run; no limit when unset. Once it has passed,
    // the child's process group is ended and the output says `timed_out`.
    std::optional<std::chrono::milliseconds> time_limit;
};

struct ChildOutput {
    // The exit code, or nullopt when the child was ended by a signal.
    std::optional<std::int32_t> exit_code;
    // The signal that ended the child, when one did.
    std::optional<int> signal;
    // The time limit passed before the child exited: its process group was
    // ended, and `out` and `err` hold what was read until then.
    bool timed_out = false;
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> err;
};

}  // namespace runner::platform
