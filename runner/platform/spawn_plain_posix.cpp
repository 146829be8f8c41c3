// The plain POSIX start of a run's child (posix_spawnp), for systems other
// than Linux: no parent-death signal, no exit descriptor, and nothing adopted
// of what the children leave outside their process groups.

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "runner/platform/orphans.hpp"
#include "runner/platform/spawn_impl.hpp"

namespace runner::platform::detail {

namespace {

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

// Starts the child with posix_spawnp: the pid, or -1 with `status` set to
// the error that kept it from starting.
pid_t spawn_process(const ChildCommand& command, ChildStreams streams, char* const* argv, char* const* envp,
                    int& status) {
    SpawnFileActions actions;
    status = actions.init_error();
    if (status != 0) return -1;
    // dup2 clears close-on-exec on the copy; the originals stay marked and
    // vanish at exec.
    for (const auto& [fd, target] : {std::pair{streams.input, STDIN_FILENO}, std::pair{streams.output, STDOUT_FILENO},
                                     std::pair{streams.error, STDERR_FILENO}}) {
        status = ::posix_spawn_file_actions_adddup2(actions.get(), fd, target);
        if (status != 0) return -1;
    }
    if (command.working_dir) {
        status = ::posix_spawn_file_actions_addchdir_np(actions.get(), command.working_dir->c_str());
        if (status != 0) {
            return -1;
        }
    }

    // The runner ignores SIGPIPE and test threads may block signals; both
    // would otherwise be inherited across exec.
    SpawnAttributes attributes;
    status = attributes.init_error();
    if (status != 0) return -1;
    sigset_t all_signals;
    sigfillset(&all_signals);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    status = ::posix_spawnattr_setsigdefault(attributes.get(), &all_signals);
    if (status != 0) return -1;
    status = ::posix_spawnattr_setsigmask(attributes.get(), &no_signals);
    if (status != 0) return -1;
    // A process group of its own: the whole tree the child starts can be
    // ended at once, and a terminal's interrupt reaches it only through
    // this process.
    status = ::posix_spawnattr_setpgroup(attributes.get(), 0);
    if (status != 0) return -1;
    status = ::posix_spawnattr_setflags(attributes.get(),
                                        POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    if (status != 0) {
        return -1;
    }
    // glibc's posix_spawnp reports a failed exec (and a failed chdir) as
    // its return value, so no error pipe of our own is needed.
    const SpawnWindow window;
    pid_t pid = -1;
    status = ::posix_spawnp(&pid, command.program.c_str(), actions.get(), attributes.get(), argv, envp);
    return status == 0 ? pid : -1;
}

}  // namespace

Expected<pid_t, std::error_code> start_process(const ChildCommand& command, ChildStreams streams, char* const* argv,
                                               char* const* envp) {
    int status = 0;
    const pid_t pid = spawn_process(command, streams, argv, envp, status);
    if (status != 0) {
        return runner::unexpected(std::error_code{status, std::system_category()});
    }
    return pid;
}

void reap_exited_orphans() noexcept {}

Expected<UniqueFd, std::error_code> exit_descriptor(pid_t) { return UniqueFd(); }

}  // namespace runner::platform::detail

namespace runner::platform {

bool can_adopt_orphans() noexcept { return false; }
bool adopt_orphans() noexcept { return false; }
void end_adopted_orphans() noexcept {}

}  // namespace runner::platform
