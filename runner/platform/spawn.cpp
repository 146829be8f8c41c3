#include "runner/platform/spawn_impl.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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
std::error_code lift_above_standard_streams(UniqueFd& fd) {
    if (fd.get() > STDERR_FILENO) {
        return {};
    }
    const int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (lifted < 0) {
        return last_error();
    }
    fd.reset(lifted);
    return {};
}

// Close-on-exec on both ends, so that children started at the same moment by
// other threads never inherit this run's pipes (a leaked write end would keep
// a reader here waiting for an end of stream that never comes).
std::error_code make_child_pipe(PipeEnds& pipe) {
    auto made = make_pipe();
    if (!made) {
        return made.error();
    }
    pipe = std::move(*made);
    if (auto error = lift_above_standard_streams(pipe.read_end)) {
        return error;
    }
    return lift_above_standard_streams(pipe.write_end);
}

class SpawnFileActions {
public:
    SpawnFileActions() { error_ = ::posix_spawn_file_actions_init(&actions_); }
    ~SpawnFileActions() {
        if (error_ == 0) {
            ::posix_spawn_file_actions_destroy(&actions_);
        }
    }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;

    int init_error() const noexcept { return error_; }
    posix_spawn_file_actions_t* get() noexcept { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    int error_ = 0;
};

class SpawnAttributes {
public:
    SpawnAttributes() { error_ = ::posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() {
        if (error_ == 0) {
            ::posix_spawnattr_destroy(&attributes_);
        }
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    int init_error() const noexcept { return error_; }
    posix_spawnattr_t* get() noexcept { return &attributes_; }

private:
    posix_spawnattr_t attributes_{};
    int error_ = 0;
};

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

std::error_code from_status(int status) {
    return status == 0 ? std::error_code{} : std::error_code{status, std::system_category()};
}

}  // namespace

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
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return runner::unexpected(last_error());
        }
    }
    return status;
}

Expected<StartedChild, std::error_code> spawn_child(const ChildCommand& command, const RunStop& stop) {
    PipeEnds input_pipe;
    PipeEnds output_pipe;
    PipeEnds error_pipe;
    for (PipeEnds* pipe : {&input_pipe, &output_pipe, &error_pipe}) {
        if (auto error = make_child_pipe(*pipe)) {
            return runner::unexpected(error);
        }
    }

    SpawnFileActions actions;
    if (auto error = from_status(actions.init_error())) {
        return runner::unexpected(error);
    }
    // dup2 clears close-on-exec on the copy; the originals stay marked and
    // vanish at exec.
    for (const auto& [fd, target] :
         {std::pair{input_pipe.read_end.get(), STDIN_FILENO}, std::pair{output_pipe.write_end.get(), STDOUT_FILENO},
          std::pair{error_pipe.write_end.get(), STDERR_FILENO}}) {
        if (auto error = from_status(::posix_spawn_file_actions_adddup2(actions.get(), fd, target))) {
            return runner::unexpected(error);
        }
    }
    if (command.working_dir) {
        if (auto error =
                from_status(::posix_spawn_file_actions_addchdir_np(actions.get(), command.working_dir->c_str()))) {
            return runner::unexpected(error);
        }
    }

    // The runner ignores SIGPIPE and test threads may block signals; both
    // would otherwise be inherited across exec.
    SpawnAttributes attributes;
    if (auto error = from_status(attributes.init_error())) {
        return runner::unexpected(error);
    }
    sigset_t all_signals;
    sigfillset(&all_signals);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    if (auto error = from_status(::posix_spawnattr_setsigdefault(attributes.get(), &all_signals))) {
        return runner::unexpected(error);
    }
    if (auto error = from_status(::posix_spawnattr_setsigmask(attributes.get(), &no_signals))) {
        return runner::unexpected(error);
    }
    // A process group of its own: the whole tree the child starts can be
    // ended at once, and a terminal's interrupt reaches it only through
    // this process.
    if (auto error = from_status(::posix_spawnattr_setpgroup(attributes.get(), 0))) {
        return runner::unexpected(error);
    }
    if (auto error = from_status(::posix_spawnattr_setflags(
            attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP))) {
        return runner::unexpected(error);
    }

    std::vector<std::string> argument_strings;
    argument_strings.reserve(command.args.size() + 1);
    argument_strings.push_back(command.program);
    argument_strings.insert(argument_strings.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv = pointer_array(argument_strings);
    std::vector<std::string> environment_strings = child_environment(command);
    std::vector<char*> envp = pointer_array(environment_strings);

    // glibc's posix_spawnp reports a failed exec (and a failed chdir) as
    // its return value, so no error pipe of our own is needed.
    pid_t pid = -1;
    int spawn_status = 0;
    const bool started = stop.start_child([&] {
        const SpawnWindow window;
        spawn_status =
            ::posix_spawnp(&pid, command.program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
        return spawn_status == 0 ? pid : -1;
    });
    if (!started) {
        return runner::unexpected(std::make_error_code(std::errc::operation_canceled));
    }
    if (auto error = from_status(spawn_status)) {
        return runner::unexpected(error);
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
