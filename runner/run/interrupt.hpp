#pragma once

// Stopping a run early: the request a signal makes, and what ends the tool
// runs of the process.

#include <functional>
#include <mutex>

namespace runner {

// A request to end a run early, made from any thread: the entry makes it
// when the process receives a signal to stop.
class RunInterrupt {
public:
    // Records `signal` when it is the first request, and wakes the run loop.
    void request(int signal);
    // The first signal requested, or 0.
    int requested() const;
    // Used by run_tests: `wake` is called at the first request, or at once
    // when that has been made already. An empty function detaches.
    void on_request(std::function<void()> wake);

private:
    mutable std::mutex mutex_;
    int signal_ = 0;
    std::function<void()> wake_;
};

// Ends every tool run of the process and refuses new ones
// (platform::process_run_stop).
void end_all_tool_runs();

// The same without kill grace: every tool's process group is killed now
// (platform::RunStop::hurry).
void hurry_all_tool_runs();

// Ends what the tools left running outside their process groups and this
// process adopted (platform::end_adopted_orphans): for the end of a run.
void end_left_processes();

// For a process about to end without unwinding while tests may still run:
// kills every tool run, gives the runs a moment to reap their children, ends
// what the tools left running (end_left_processes), and deletes every
// temporary directory still owned (the tests' sandboxes among them). Safe
// from any thread, and more than once.
void clean_up_before_exit();

}  // namespace runner
