#pragma once

// The one way the end-to-end checks run a suite program (the live suite,
// the demonstration suite and the probes built from them): in an
// environment cleared of everything that would change what the program does
// or prints, with a home of its own, and with what the test adds on top.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/platform/process.hpp"

namespace e2e {

using Env = std::vector<std::pair<std::string, std::string>>;

// Every environment variable that a suite program reads to change its run
// or its report: each runner setting, each build engine variable, the
// terminal's description, and the live suite's tool and homes.
std::span<const std::string_view> cleared_variables();

struct SuiteCommand {
    std::string program;
    std::vector<std::string> args{};
    // The program's HOME: a scratch directory of the test's, so that nothing
    // else changing the real home adds warnings to what the test compares.
    std::filesystem::path home{};
    // Set over the cleared environment, in order: a name set here reaches
    // the program even when it is a cleared one.
    Env env{};
    // The parent's when unset.
    std::optional<std::filesystem::path> working_dir{};
    std::optional<std::chrono::milliseconds> time_limit{};
};

// The command of a check whose scratch directory `work` holds "tmp": run in
// `work`, with "tmp" for its TMPDIR and HOME, then `env`.
SuiteCommand in_work_dir(const std::filesystem::path& work, std::string program, std::vector<std::string> args,
                         const Env& env);

// The child command that runs `suite`: the inherited environment without
// the cleared variables that `suite.env` does not set, HOME, then
// `suite.env`.
runner::platform::ChildCommand child_command(const SuiteCommand& suite);

struct SuiteRun {
    // nullopt when a signal ended the program.
    std::optional<std::int32_t> exit_code;
    std::optional<int> signal;
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Runs `suite` to its end. A program that cannot be started is a test
// failure, and gives an empty run.
SuiteRun run_suite(const SuiteCommand& suite);

// The same for a command already made (child_command's, changed).
SuiteRun run_child(const runner::platform::ChildCommand& command);

}  // namespace e2e
