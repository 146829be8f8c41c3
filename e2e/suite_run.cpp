/*
 * Turns the description of a suite run into a child process whose environment is controlled, and
 * hands back its exit state and output. A description, which in_work_dir can build, passes through
 * child_command and then run_child, which waits for the process to end. The names to clear are
 * joined into one table at compile time, and child_command and cleared_variables both read it.
 */
#include "e2e/suite_run.hpp"

#include <algorithm>
#include <array>

#include <gtest/gtest.h>

#include "runner/base/env_names.hpp"

namespace e2e {

namespace {

// What the live suite reads besides the runner: the tool it runs, and the
// homes whose kivo paths it watches (HOME is always set).
constexpr std::array suite_variables = {std::string_view("KIVO_BINARY"), std::string_view("ZEB_HOME"),
                                        runner::env::userprofile};

// The runner's settings, the build engine's protocol, and what the report
// reads to describe the terminal and its colours.
constexpr auto all_cleared = [] {
    // The size is the sum of the four lists copied below. A copy without its term here would run
    // past the end and fail to compile.
    std::array<std::string_view, runner::env::all.size() + runner::env::engine_all.size() +
                                     runner::env::terminal.size() + suite_variables.size()>
        names{};
    auto next = std::copy(runner::env::all.begin(), runner::env::all.end(), names.begin());
    next = std::copy(runner::env::engine_all.begin(), runner::env::engine_all.end(), next);
    next = std::copy(runner::env::terminal.begin(), runner::env::terminal.end(), next);
    std::copy(suite_variables.begin(), suite_variables.end(), next);
    return names;
}();

}  // namespace

// The table has static storage, so the span stays valid for the whole program.
std::span<const std::string_view> cleared_variables() { return all_cleared; }

// With work as /w, HOME and TMPDIR are both /w/tmp, while the process starts in /w.
SuiteCommand in_work_dir(const std::filesystem::path& work, std::string program, std::vector<std::string> args,
                         const Env& env) {
    SuiteCommand suite{.program = std::move(program), .args = std::move(args), .home = work / "tmp"};
    suite.env.emplace_back("TMPDIR", suite.home.native());
    suite.env.insert(suite.env.end(), env.begin(), env.end());
    suite.working_dir = work;
    return suite;
}

runner::platform::ChildCommand child_command(const SuiteCommand& suite) {
    runner::platform::ChildCommand command;
    command.program = suite.program;
    command.args = suite.args;
    for (const std::string_view name : all_cleared) {
        // A name the suite sets itself is not removed: with KIVO_BINARY in its env, ZEB_HOME is
        // still cleared but KIVO_BINARY is kept.
        const bool set_here =
            std::any_of(suite.env.begin(), suite.env.end(), [&](const auto& entry) { return entry.first == name; });
        if (!set_here) command.env_remove.emplace_back(name);
    }
    command.env.emplace_back("HOME", suite.home.native());
    command.env.insert(command.env.end(), suite.env.begin(), suite.env.end());
    command.working_dir = suite.working_dir;
    command.time_limit = suite.time_limit;
    return command;
}

SuiteRun run_suite(const SuiteCommand& suite) { return run_child(child_command(suite)); }

SuiteRun run_child(const runner::platform::ChildCommand& command) {
    auto result = runner::platform::run_to_completion(command);
    // Failing to run the program fails the current test without stopping it, so the caller goes on
    // with a default result. A nonzero exit status is passed on in exit_code instead.
    if (!result) {
        ADD_FAILURE() << "cannot run " << command.program << ": " << result.error().message();
        return {};
    }
    const auto& output = *result;
    // The values are matched to SuiteRun's fields by position, so swapping out and err would still
    // compile.
    return {output.exit_code, output.signal, output.timed_out, std::string(output.out.begin(), output.out.end()),
            std::string(output.err.begin(), output.err.end())};
}

}  // namespace e2e
