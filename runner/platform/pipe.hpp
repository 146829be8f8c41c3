#pragma once

// Pipes and wake-up descriptors for the platform layer's own sources. Where
// the system cannot make a pipe close-on-exec in one call, a pipe is made
// and marked while no child is being started (SpawnWindow), so that no tool
// started by another thread at that moment inherits it.

#include <mutex>
#include <system_error>

#include "runner/base/expected.hpp"
#include "runner/platform/unique_fd.hpp"

namespace runner::platform {

struct PipeEnds {
    UniqueFd read_end;
    UniqueFd write_end;
};

// A pipe with both ends close-on-exec.
Expected<PipeEnds, std::error_code> make_pipe();

// Held around the start of a child. Where pipes are made close-on-exec in
// one call it holds nothing; elsewhere it excludes make_pipe (and nothing
// else: children may start side by side).
class SpawnWindow {
public:
    SpawnWindow();
    ~SpawnWindow();
    SpawnWindow(const SpawnWindow&) = delete;
    SpawnWindow& operator=(const SpawnWindow&) = delete;

private:
    std::unique_lock<std::mutex> lock_;
};

// A descriptor that turns readable, for good, once set: an eventfd where
// the system has one, else a pipe whose read end is never read.
class WakeFd {
public:
    // An empty one: fd() is -1 and set() does nothing.
    WakeFd() noexcept = default;
    static Expected<WakeFd, std::error_code> make();

    int fd() const noexcept { return read_.get(); }
    // Async-signal-safe; a second call changes nothing.
    void set() const noexcept;

private:
    UniqueFd read_;
    UniqueFd write_;  // empty for an eventfd, which is both ends
};

}  // namespace runner::platform
