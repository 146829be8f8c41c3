#pragma once

// What the children of tool runs leave behind outside their process groups.

namespace runner::platform {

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

}  // namespace runner::platform
