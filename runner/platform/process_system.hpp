#pragma once

// The child of one run_to_completion as each system drives it: the few
// primitives that the run's policy (process.cpp: the time limit, the graces,
// the stop switch, what is reported) is written over. process_posix.cpp
// builds them on poll, pipes and process groups; process_windows.cpp on
// overlapped named pipes and job objects. Private to the platform layer; it
// includes no system header.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "runner/base/expected.hpp"
#include "runner/platform/child_command.hpp"
#include "runner/platform/run_stop.hpp"

namespace runner::platform::detail {

using Clock = std::chrono::steady_clock;

// The capacity for `needed` bytes of output when `capacity` is too small.
// Up to 1 MiB the usual doubling. Beyond it, blocks of at least 64 MiB:
// the allocator maps blocks that large afresh and unmaps them when freed,
// and pages never written take no memory, whereas the middle-sized blocks
// that plain doubling leaves behind stay with the allocator, resident, for
// the rest of the run.
std::size_t grown_capacity(std::size_t capacity, std::size_t needed) noexcept;

// What one output stream of the child has given. A stream whose reading
// failed (an error, or no memory for more) gives nothing.
class CapturedStream {
public:
    // Appends `size` bytes, growing the capacity as grown_capacity says.
    // False, with the stream failed, when there was no memory for them.
    bool append(const std::uint8_t* bytes, std::size_t size) noexcept;
    void fail() noexcept { failed_ = true; }
    std::vector<std::uint8_t> take() noexcept;

private:
    std::vector<std::uint8_t> data_;
    bool failed_ = false;
};

enum class ChildStream { output, error };

// How the child's group is ended: asked to end (SIGTERM), or killed.
enum class GroupEnd { terminate, kill };

// What a wait looks for besides the open pipes, which it always watches.
struct ChildWatch {
    bool exit = false;   // the child's exit
    bool stop = false;   // a request of the stop switch
    bool hurry = false;  // a hurry of the stop switch
};

// What a wait saw: each is true once, when it happened.
struct ChildEvents {
    bool output = false;  // standard output can be read (or has ended)
    bool error = false;   // standard error, the same
    bool input = false;   // standard input takes more
    bool exit = false;    // the child has exited (it is not reaped yet)
    bool stop = false;
    bool hurry = false;
};

// A started child with this process's ends of its three standard streams:
// its output and error read into CapturedStreams, `command.input` written to
// its input, which is then closed. Unless finished, the destructor ends the
// child's group and waits for the child, so that no error path leaves a
// process behind. Move-only; one thread drives it.
class SystemChild {
public:
    // Starts `command` as run_to_completion describes, registered with
    // `stop`, which outlives the child; operation_canceled when `stop` was
    // requested first. May throw std::bad_alloc.
    static Expected<SystemChild, std::error_code> start(const ChildCommand& command, const RunStop& stop);

    SystemChild(SystemChild&&) noexcept;
    SystemChild& operator=(SystemChild&&) = delete;
    SystemChild(const SystemChild&) = delete;
    SystemChild& operator=(const SystemChild&) = delete;
    ~SystemChild();

    // Whether the stream has not ended yet.
    bool reading(ChildStream stream) const noexcept;

    // Waits until something of `watch`, or of the pipes still open, happens,
    // or until `deadline` passes (no limit without one). A wait interrupted
    // by a signal sees nothing.
    Expected<ChildEvents, std::error_code> wait(ChildWatch watch, std::optional<Clock::time_point> deadline);

    // Takes what the stream has to give onto its CapturedStream; closes it at
    // its end or on a failure.
    void read(ChildStream stream) noexcept;
    // Writes what the input pipe takes of the input; closes it once all is
    // written or the child no longer reads.
    void write() noexcept;

    // Ends the child and everything in its group: what was done, which is
    // a kill where the system cannot ask a whole group to end (Windows).
    GroupEnd end_group(GroupEnd how) noexcept;

    // Closes the pipes and reaps the child, once it has exited: its exit
    // code or signal, and what its output and error streams gave. A child
    // that end_group killed before its exit was seen has no exit code where
    // the kill set one (Windows).
    Expected<ChildOutput, std::error_code> finish() noexcept;

private:
    struct State;
    explicit SystemChild(std::unique_ptr<State> state) noexcept;

    std::unique_ptr<State> state_;
};

}  // namespace runner::platform::detail
