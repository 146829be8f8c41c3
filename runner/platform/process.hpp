#pragma once

// Running a child process to completion with captured output, and ending
// every such run early when the process must stop.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "runner/base/expected.hpp"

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

// How a process group is ended: SIGTERM, then SIGKILL when anything of it
// still holds the output pipes open after `kill_grace`; pipes still open
// `pipe_grace` after the SIGKILL (a process that left the group may hold
// them for ever) are given up, at once when the run was stopped. The grace
// is short enough that a stopped run is over well within the second that a
// CI job's limit (`timeout -k 1`) leaves between SIGTERM and SIGKILL.
inline constexpr std::chrono::milliseconds kill_grace{500};
// After the child exited, how long descendants that still hold its output
// pipes open may go on before its process group is ended.
inline constexpr std::chrono::milliseconds pipe_grace{500};

// A one-way switch that ends runs of run_to_completion: once requested, a
// run in progress ends its child's process group as above and returns
// operation_canceled, and a run that has not started its child yet returns
// operation_canceled without starting it. A hurry, made after or instead of
// a request, kills every group at once with SIGKILL, without kill_grace.
// Requests are safe from any thread; the switch is never turned back.
//
// The switch knows the process groups of the runs in progress under it:
// a child is started and registered under its lock, and unregistered before
// it is reaped, so that a hurry reaches every child there is and never
// signals a group id that may have been reused.
//
// On Windows a tool runs in a job object of its own instead of a process
// group, and ending the group means terminating the job: at once, as there
// is no polite request to end a whole tree there, so kill_grace goes unused
// and a request ends runs as a hurry does. Pipes still open `pipe_grace`
// after the termination are given up.
class RunStop {
public:
    RunStop() noexcept;
    ~RunStop();
    RunStop(const RunStop&) = delete;
    RunStop& operator=(const RunStop&) = delete;

    void request() noexcept;
    // Requests, and kills the process group of every run in progress.
    void hurry() noexcept;
    bool requested() const noexcept { return requested_.load(); }
    bool hurried() const noexcept { return hurried_.load(); }
    // Waits until no run under this switch has a child, or until `limit`
    // has passed; true when none has.
    bool await_no_children(std::chrono::milliseconds limit) const;

#ifdef _WIN32
    // Manual-reset events (HANDLEs), signalled once requested (wait_event)
    // or hurried (hurry_event); null when the event could not be made, in
    // which case a run only sees what was asked before it started.
    void* wait_event() const noexcept;
    void* hurry_event() const noexcept;
#else
    // Readable once requested (wait_fd) or hurried (hurry_fd); -1 when the
    // descriptor could not be made, in which case a run only sees what was
    // asked before it started.
    int wait_fd() const noexcept;
    int hurry_fd() const noexcept;
#endif

    // For run_to_completion: calls `spawn`, which returns the pid of the
    // child it started (or a negative value), unless a request came first;
    // a started child is registered. False when the request came first.
    // On Windows the pid is the process id, held reserved by the run's
    // process handle until the child is forgotten.
    template <class Spawn>
    bool start_child(Spawn spawn) const {
        std::lock_guard lock(mutex_);
        if (requested()) {
            return false;
        }
        children_.reserve(children_.size() + 1);
        const auto pid = spawn();
        if (pid > 0) {
            children_.push_back(pid);
        }
        return true;
    }
    // The child `pid` is about to be reaped.
    void forget_child(int pid) const noexcept;

private:
    std::atomic<bool> requested_{false};
    std::atomic<bool> hurried_{false};
    // The two descriptors, behind a pointer so that this header needs no OS
    // header.
    struct Wakes;
    std::unique_ptr<Wakes> wakes_;
    mutable std::mutex mutex_;
    mutable std::condition_variable no_children_;
    mutable std::vector<int> children_;
};

// The switch that run_to_completion(command) obeys: the runner turns it
// when the whole process must stop (an interrupt, or fail-fast with tests
// still running). Process-wide, because every case's tool run must see it
// and cases know nothing of the runner.
RunStop& process_run_stop();

// Makes this process the reaper of the orphans of everything its tool runs
// start (PR_SET_CHILD_SUBREAPER): a process that leaves its tool's process
// group and outlives its parent (a daemon in a session of its own, say)
// becomes a child of this process instead of init's, so that
// end_adopted_orphans can end it, and each run's end reaps those that have
// exited by then. For the entry of a suite, once, before any tool runs; a
// process that has not asked for it is left as it is. False where the
// system has no such setting (plain POSIX) or refused it.
bool adopt_orphans() noexcept;
// Whether adopt_orphans can succeed here, and tool runs have the
// parent-death signal: Linux's platform layer, not the plain POSIX one. On
// Windows a tool's job object holds everything it starts instead.
bool can_adopt_orphans() noexcept;

// Kills every adopted orphan still there, with the process group it leads,
// and their own orphans in turn, and reaps them all: for the end of a run and
// every stop. Children that a run owns are left to the run, and children
// started in this process's own group (by std::system, say) to whoever
// started them. Does nothing unless adopt_orphans succeeded.
void end_adopted_orphans() noexcept;

// Starts `command` with its three standard streams on pipes (every
// descriptor close-on-exec, default signal dispositions and an empty signal
// mask in the child) in a process group of its own, so that it can be ended
// together with everything it starts. On the calling thread, drains
// standard output and standard error at the same time, writes `input` and
// closes standard input, and learns of the child's exit without reaping it
// (from a pidfd where the system has them, else from a thread that waits for
// it), with no time limit unless `time_limit` is set. On Linux the child is
// killed by the parent-death signal should the thread that started it end
// first (this process killed by SIGKILL, say). Once the child has exited, its
// descendants get `pipe_grace` to close the output pipes; then its process
// group is ended and the run completes with the output read so far.
// Returns the error that kept the child from starting, or of the wait, or
// operation_canceled when `stop` was requested.
//
// On Windows the child is created suspended, put in a job object of its own
// (everything it starts joins the job; closing the job ends them all) and
// then resumed, in a process group of its own so that a console's Ctrl-C
// reaches only the runner; it inherits its three standard streams and no
// other handle. Its exit code is the 32-bit value read as signed (an access
// violation gives -1073741819) and `signal` stays empty; a child whose time
// limit passed has no exit code, as its job was terminated. A program that
// is not found gives generic ENOENT, whose message is the one POSIX gives.
Expected<ChildOutput, std::error_code> run_to_completion(const ChildCommand& command, const RunStop& stop);
// The same under process_run_stop().
Expected<ChildOutput, std::error_code> run_to_completion(const ChildCommand& command);

}  // namespace runner::platform
