#include "e2e/measured_run.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string_view>

#include <gtest/gtest.h>

extern "C" char** environ;

namespace e2e {

MeasuredRun run_measured(const SuiteCommand& suite, const std::filesystem::path& report,
                         const std::filesystem::path& errors) {
    std::vector<std::string> arguments = {suite.program};
    arguments.insert(arguments.end(), suite.args.begin(), suite.args.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    // What child_command asks of the process functions, done by hand: the
    // cleared variables go, HOME and the test's own replace the inherited.
    const runner::platform::ChildCommand command = child_command(suite);
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        const auto named = [&](std::string_view other) { return other == name; };
        if (std::none_of(command.env_remove.begin(), command.env_remove.end(), named) &&
            std::none_of(command.env.begin(), command.env.end(), [&](const auto& e) { return e.first == name; })) {
            entries.emplace_back(text);
        }
    }
    for (const auto& [name, value] : command.env) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // A spawned child's peak starts from the memory of this process, which
    // it shares until it runs the suite: the kernel keeps this process's
    // peak, which earlier runs raised, unless it is reset here.
    if (!(std::ofstream("/proc/self/clear_refs") << "5" << std::flush)) {
        ADD_FAILURE() << "cannot reset this process's peak resident memory";
    }
    int input[2] = {-1, -1};
    if (::pipe2(input, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot make the suite's standard input";
        return {};
    }
    ::close(input[1]);  // an empty standard input: the end at once
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (suite.working_dir) posix_spawn_file_actions_addchdir_np(&actions, suite.working_dir->c_str());
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    MeasuredRun measured;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << suite.program << ": " << spawned;
        return measured;
    }
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) {
        ADD_FAILURE() << "cannot wait for " << suite.program;
        return measured;
    }
    measured.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    measured.peak_bytes = static_cast<std::size_t>(usage.ru_maxrss) * 1024;
    return measured;
}

}  // namespace e2e
