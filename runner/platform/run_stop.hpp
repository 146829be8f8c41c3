#pragma once

// The switch that ends runs of child processes early when the process must
// stop, and the registry of the children started under it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace runner::platform {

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

    // What a run waits for beside its child to learn of a request or a
    // hurry: two descriptors on POSIX (run_stop_posix.hpp), two events on
    // Windows (run_stop_windows.hpp), each set once for good. Null when they
    // could not be made, in which case a run only sees what was asked before
    // it started.
    struct Wakes;
    const Wakes* wakes() const noexcept { return wakes_.get(); }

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
    // What each system does (run_stop_posix.cpp, run_stop_windows.cpp,
    // which also make and free the wake-ups): sets one for good; and, on a
    // hurry, under the lock, ends the children at once where a run's own
    // end of its group would come too late.
    static void set(const Wakes& wakes, bool hurried) noexcept;
    void kill_children_at_once() const noexcept;

    std::atomic<bool> requested_{false};
    std::atomic<bool> hurried_{false};
    // Behind a pointer, so that this header needs no system header.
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

}  // namespace runner::platform
