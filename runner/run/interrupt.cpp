#include "runner/run/interrupt.hpp"

#include <chrono>
#include <utility>

#include "runner/platform/process.hpp"
#include "runner/platform/temp_dir.hpp"

namespace runner {

void RunInterrupt::request(int signal) {
    std::function<void()> wake;
    {
        const std::lock_guard lock(mutex_);
        if (signal_ != 0) {
            return;
        }
        signal_ = signal;
        wake = wake_;
    }
    if (wake) {
        wake();
    }
}

int RunInterrupt::requested() const {
    const std::lock_guard lock(mutex_);
    return signal_;
}

void RunInterrupt::on_request(std::function<void()> wake) {
    bool made = false;
    {
        const std::lock_guard lock(mutex_);
        wake_ = wake;
        made = signal_ != 0;
    }
    if (made && wake) {
        wake();
    }
}

void end_all_tool_runs() { platform::process_run_stop().request(); }

void hurry_all_tool_runs() { platform::process_run_stop().hurry(); }

void clean_up_before_exit() {
    platform::RunStop& stop = platform::process_run_stop();
    stop.hurry();
    // A killed child is gone at once, but a run may keep it unreaped while
    // something out of its group holds its pipes (platform::pipe_grace).
    (void)stop.await_no_children(platform::pipe_grace + std::chrono::milliseconds(200));
    // Before the sandboxes go: an orphan may still be writing into one.
    platform::end_adopted_orphans();
    platform::remove_temp_dirs_before_exit();
}

void end_left_processes() { platform::end_adopted_orphans(); }

}  // namespace runner
