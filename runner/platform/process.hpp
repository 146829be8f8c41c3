#pragma once

// Running a child process to completion with captured output, and ending
// every such run early when the process must stop.

#include <chrono>
#include <system_error>

#include "runner/base/expected.hpp"
#include "runner/platform/child_command.hpp"
#include "runner/platform/orphans.hpp"
#include "runner/platform/run_stop.hpp"

namespace runner::platform {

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
