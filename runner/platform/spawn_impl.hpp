#pragma once

// Starting the child of a run_to_completion on POSIX: its pipes, the start
// itself, the started child, and the children that runs own. Private to the
// platform layer's POSIX sources (it includes <unistd.h> through
// unique_fd.hpp). spawn.cpp holds what every POSIX system shares; the start
// of the process, the exit descriptor and the orphans are each system's:
// spawn_linux.cpp, or spawn_plain_posix.cpp for the others (CMake's
// KIVO_PLATFORM_POSIX chooses it on Linux too).

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <vector>

#include "runner/base/expected.hpp"
#include "runner/platform/child_command.hpp"
#include "runner/platform/pipe.hpp"
#include "runner/platform/run_stop.hpp"
#include "runner/platform/unique_fd.hpp"

namespace runner::platform::detail {

// A started child in a process group of its own (its pid is the group's
// id). Unless it has been reaped, the destructor kills the group and reaps
// the child, so that no error path leaves a zombie or an orphan behind.
// While the child is unreaped its pid, and so the group id, cannot be taken
// by another process, which makes signalling the group safe even after the
// child has exited. Move-only; a moved-from ChildProcess owns no child.
class ChildProcess {
public:
    // `stop` has registered the child, and outlives this object.
    ChildProcess(pid_t pid, const RunStop& stop) noexcept : pid_(pid), stop_(&stop) {}
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const noexcept { return pid_; }

    // The child itself as well: it may have moved to a group of its own.
    void signal_group(int signal) const noexcept;

    // Reaps the child, waiting without a time limit: its wait status. After
    // a failed wait the pid is given up as well: it may already belong to
    // someone else, so it is never signalled again.
    Expected<int, std::error_code> wait() noexcept;

private:
    pid_t pid_;
    const RunStop* stop_;
};

// A child that has started, with this process's ends of its standard
// streams; the child's own ends are closed here already.
struct StartedChild {
    UniqueFd input;   // writes to the child's standard input
    UniqueFd output;  // reads its standard output
    UniqueFd error;   // reads its standard error
    // Last, so that it is ended before its pipes are closed.
    ChildProcess child;
};

// Starts `command` as run_to_completion describes, registered with `stop`:
// the child, or the error that kept it from starting (operation_canceled
// when `stop` was requested first). May throw std::bad_alloc.
Expected<StartedChild, std::error_code> spawn_child(const ChildCommand& command, const RunStop& stop);

// A pipe for one of a child's standard streams: both ends close-on-exec and
// above the standard streams' numbers.
Expected<PipeEnds, std::error_code> make_child_pipe();

// The three pipe ends that become the child's standard streams.
struct ChildStreams {
    int input;
    int output;
    int error;
};

// The children that runs own, from their start until their run has reaped
// them: the reaping of orphans leaves them alone, as a run learns of its
// child's exit without reaping it (the group id must stay reserved) and then
// reaps it itself. Process-wide, as a process has one set of children; its
// lock is also what every reaping of an orphan holds, so that no orphan's
// pid is signalled after it could have been reaped and reused.
class RunChildren {
public:
    // Calls `spawn`, which returns the pid of the child it started or -1,
    // and claims that child before anything that reaps orphans can see it.
    template <class Spawn>
    pid_t claim(Spawn spawn) {
        const std::lock_guard lock(mutex_);
        pids_.reserve(pids_.size() + 1);
        const pid_t pid = spawn();
        if (pid > 0) pids_.push_back(pid);
        return pid;
    }

    // The child `pid` has been reaped by its run.
    void release(pid_t pid) noexcept {
        const std::lock_guard lock(mutex_);
        const auto found = std::find(pids_.begin(), pids_.end(), pid);
        if (found != pids_.end()) {
            *found = pids_.back();
            pids_.pop_back();
        }
    }

    std::mutex& mutex() noexcept { return mutex_; }

    // Under mutex(): whether `pid` is a child of this process that no run
    // owns and that was not started in this process's own group (a child
    // started by other means than a run, std::system say, is left to whoever
    // started it).
    bool orphan(pid_t pid) const noexcept {
        if (std::find(pids_.begin(), pids_.end(), pid) != pids_.end()) return false;
        const pid_t group = ::getpgid(pid);
        return group >= 0 && group != ::getpgrp();
    }

private:
    std::mutex mutex_;
    std::vector<pid_t> pids_;
};

RunChildren& run_children();

// Each system's own (spawn_linux.cpp, spawn_plain_posix.cpp):

// Starts the child process as run_to_completion describes, under
// run_children()'s claim: its pid, or the error that kept it from starting.
Expected<pid_t, std::error_code> start_process(const ChildCommand& command, ChildStreams streams, char* const* argv,
                                               char* const* envp);

// A descriptor that turns readable once the child `pid` has exited, which it
// leaves unreaped (Linux's pidfd); an empty one where the system has none.
Expected<UniqueFd, std::error_code> exit_descriptor(pid_t pid);

// Reaps the adopted orphans that have exited, so that none stays a zombie
// until the end of the run; nothing where orphans are not adopted.
void reap_exited_orphans() noexcept;

}  // namespace runner::platform::detail
