// Starting the child of a run_to_completion on POSIX, Linux and plain alike:
// its pipes, its arguments and environment, and the started child until it
// is reaped. The start itself is each system's (spawn_linux.cpp,
// spawn_plain_posix.cpp).

#include "runner/platform/spawn_impl.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace runner::platform::detail {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Moves a close-on-exec descriptor above the standard streams. A pipe end
// that landed on 0, 1 or 2 (the parent had one of them closed) would break
// the child's dup2 file actions: dup2 onto itself keeps close-on-exec set,
// and an earlier dup2 could overwrite it before it is copied.
Expected<void, std::error_code> lift_above_standard_streams(UniqueFd& fd) {
    if (fd.get() > STDERR_FILENO) {
        return {};
    }
    const int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (lifted < 0) {
        return runner::unexpected(last_error());
    }
    fd.reset(lifted);
    return {};
}

std::string_view entry_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The inherited environment with `command.env` set over it (the last setting
// of a name wins) and `command.env_remove` taken out. The parent's own
// environment is only read.
std::vector<std::string> child_environment(const ChildCommand& command) {
    std::vector<std::pair<std::string_view, std::string_view>> settings;
    settings.reserve(command.env.size());
    for (const auto& [name, value] : command.env) {
        bool replaced = false;
        for (auto& setting : settings) {
            if (setting.first == name) {
                setting.second = value;
                replaced = true;
            }
        }
        if (!replaced) {
            settings.emplace_back(name, value);
        }
    }
    const auto overridden = [&](std::string_view name) {
        for (const auto& setting : settings) {
            if (setting.first == name) {
                return true;
            }
        }
        for (const auto& removed : command.env_remove) {
            if (removed == name) {
                return true;
            }
        }
        return false;
    };

    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (!overridden(entry_name(text))) {
            entries.emplace_back(text);
        }
    }
    for (const auto& [name, value] : settings) {
        bool removed = false;
        for (const auto& name_removed : command.env_remove) {
            removed = removed || name_removed == name;
        }
        if (!removed) {
            std::string entry;
            entry.reserve(name.size() + 1 + value.size());
            entry.append(name).append(1, '=').append(value);
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

std::vector<char*> pointer_array(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (auto& text : strings) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

// Close-on-exec on both ends, so that children started at the same moment by
// other threads never inherit this run's pipes (a leaked write end would keep
// a reader here waiting for an end of stream that never comes).
Expected<PipeEnds, std::error_code> make_child_pipe() {
    auto pipe = make_pipe();
    if (!pipe) {
        return runner::unexpected(pipe.error());
    }
    for (UniqueFd* end : {&pipe->read_end, &pipe->write_end}) {
        if (auto lifted = lift_above_standard_streams(*end); !lifted) {
            return runner::unexpected(lifted.error());
        }
    }
    return pipe;
}

RunChildren& run_children() {
    static RunChildren children;
    return children;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)), stop_(other.stop_) {}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        signal_group(SIGKILL);
        (void)wait();
    }
}

void ChildProcess::signal_group(int signal) const noexcept {
    ::kill(-pid_, signal);
    ::kill(pid_, signal);
}

Expected<int, std::error_code> ChildProcess::wait() noexcept {
    const pid_t pid = std::exchange(pid_, -1);
    stop_->forget_child(pid);
    int status = 0;
    int result = 0;
    while ((result = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    const std::error_code error = result < 0 ? last_error() : std::error_code{};
    run_children().release(pid);
    reap_exited_orphans();
    if (error) {
        return runner::unexpected(error);
    }
    return status;
}

Expected<StartedChild, std::error_code> spawn_child(const ChildCommand& command, const RunStop& stop) {
    PipeEnds input_pipe;
    PipeEnds output_pipe;
    PipeEnds error_pipe;
    for (PipeEnds* pipe : {&input_pipe, &output_pipe, &error_pipe}) {
        auto made = make_child_pipe();
        if (!made) {
            return runner::unexpected(made.error());
        }
        *pipe = std::move(*made);
    }

    std::vector<std::string> argument_strings;
    argument_strings.reserve(command.args.size() + 1);
    argument_strings.push_back(command.program);
    argument_strings.insert(argument_strings.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv = pointer_array(argument_strings);
    std::vector<std::string> environment_strings = child_environment(command);
    std::vector<char*> envp = pointer_array(environment_strings);

    const ChildStreams streams{input_pipe.read_end.get(), output_pipe.write_end.get(), error_pipe.write_end.get()};
    pid_t pid = -1;
    std::error_code start_error;
    const bool started = stop.start_child([&] {
        return run_children().claim([&] {
            auto process = start_process(command, streams, argv.data(), envp.data());
            if (process) {
                pid = *process;
            } else {
                start_error = process.error();
            }
            return pid;
        });
    });
    if (!started) {
        return runner::unexpected(std::make_error_code(std::errc::operation_canceled));
    }
    if (start_error) {
        return runner::unexpected(start_error);
    }
    ChildProcess child(pid, stop);

    // Only the child may hold these ends: a write end left open here would
    // keep this run from ever seeing the end of the stream.
    input_pipe.read_end.reset();
    output_pipe.write_end.reset();
    error_pipe.write_end.reset();
    return StartedChild{std::move(input_pipe.write_end), std::move(output_pipe.read_end),
                        std::move(error_pipe.read_end), std::move(child)};
}

}  // namespace runner::platform::detail
