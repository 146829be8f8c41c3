#pragma once

// Starting the child of a run_to_completion: its pipes, posix_spawn's file
// actions and attributes, and the started child itself. Private to the
// platform layer (it includes <unistd.h> through unique_fd.hpp).

#include <sys/types.h>

#include <system_error>

#include "runner/base/expected.hpp"
#include "runner/platform/pipe.hpp"
#include "runner/platform/process.hpp"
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

}  // namespace runner::platform::detail
