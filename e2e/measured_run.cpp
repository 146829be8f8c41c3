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

#include "runner/core/settings.hpp"
#include "runner/run/engine.hpp"

extern "C" char** environ;

namespace e2e {

MeasuredRun run_measured(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& env,
                         const std::filesystem::path& report, const std::filesystem::path& errors,
                         const std::optional<std::filesystem::path>& working_dir) {
    std::vector<std::string> arguments = {program};
    arguments.insert(arguments.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        const auto named = [&](std::string_view setting) { return setting == name; };
        if (std::none_of(runner::env::all.begin(), runner::env::all.end(), named) &&
            std::none_of(runner::env::engine_all.begin(), runner::env::engine_all.end(), named) &&
            std::none_of(env.begin(), env.end(), [&](const auto& e) { return e.first == name; })) {
            entries.emplace_back(text);
        }
    }
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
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
    if (working_dir) posix_spawn_file_actions_addchdir_np(&actions, working_dir->c_str());
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    MeasuredRun measured;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << program << ": " << spawned;
        return measured;
    }
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) {
        ADD_FAILURE() << "cannot wait for " << program;
        return measured;
    }
    measured.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    measured.peak_bytes = static_cast<std::size_t>(usage.ru_maxrss) * 1024;
    return measured;
}

}  // namespace e2e
