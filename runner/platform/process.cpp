// run_to_completion on every system: the time limit, the graces, the stop
// switch and what a run reports, over each system's child
// (process_system.hpp).

#include "runner/platform/process.hpp"

#include <algorithm>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include "runner/platform/process_system.hpp"

namespace runner::platform {

namespace detail {

std::size_t grown_capacity(std::size_t capacity, std::size_t needed) noexcept {
    constexpr std::size_t small = std::size_t{1} << 20;
    constexpr std::size_t mapped = std::size_t{64} << 20;
    const std::size_t doubled = std::max(2 * capacity, needed);
    return doubled <= small ? doubled : std::max(doubled, mapped);
}

bool CapturedStream::append(const std::uint8_t* bytes, std::size_t size) noexcept {
    try {
        const std::size_t needed = data_.size() + size;
        if (needed > data_.capacity()) {
            data_.reserve(grown_capacity(data_.capacity(), needed));
        }
        data_.insert(data_.end(), bytes, bytes + size);
        return true;
    } catch (const std::bad_alloc&) {
        failed_ = true;
        return false;
    }
}

std::vector<std::uint8_t> CapturedStream::take() noexcept {
    if (failed_) {
        data_.clear();
    }
    return std::move(data_);
}

}  // namespace detail

namespace {

using detail::ChildStream;
using detail::Clock;
using detail::GroupEnd;

// The run after the start, on the calling thread alone: one wait at a time
// over the output pipes, the input pipe, the child's exit and the stop
// switch.
Expected<ChildOutput, std::error_code> drive(detail::SystemChild& child, const ChildCommand& command,
                                             const RunStop& stop) {
    // None until the group is being ended; then it has been asked to end,
    // and after kill_grace it is killed (at once where it cannot be asked).
    enum class Ending { None, Terminated, Killed };
    Ending ending = Ending::None;
    bool exited = false;
    bool canceled = false;
    bool timed_out = false;
    std::optional<Clock::time_point> limit_at;
    // A limit beyond a century is as good as none, and would overflow.
    if (command.time_limit && *command.time_limit < std::chrono::hours(24 * 365 * 100)) {
        limit_at = Clock::now() + *command.time_limit;
    }
    // The next step of the ending: the end of pipe_grace after the exit, the
    // kill, or giving up the pipes.
    std::optional<Clock::time_point> next_step;
    const auto kill = [&](Clock::time_point now) {
        child.end_group(GroupEnd::kill);
        ending = Ending::Killed;
        next_step = now + pipe_grace;
    };
    const auto begin_ending = [&](Clock::time_point now) {
        if (child.end_group(GroupEnd::terminate) == GroupEnd::kill) {
            ending = Ending::Killed;
            next_step = now + pipe_grace;
        } else {
            ending = Ending::Terminated;
            next_step = now + kill_grace;
        }
    };
    const auto streams_open = [&] { return child.reading(ChildStream::output) || child.reading(ChildStream::error); };

    for (;;) {
        // A stopped run's output is thrown away: once its group is killed,
        // nothing is gained by waiting for a process that left the group
        // to let go of the pipes.
        if (exited && (!streams_open() || (ending == Ending::Killed && (canceled || Clock::now() >= *next_step)))) {
            break;
        }

        std::optional<Clock::time_point> deadline = next_step;
        if (ending == Ending::None && !exited && limit_at && (!deadline || *limit_at < *deadline)) {
            deadline = limit_at;
        }
        // After the kill only the exit is awaited, however long it takes.
        if (ending == Ending::Killed && !exited) {
            deadline.reset();
        }
        const auto events =
            child.wait({.exit = !exited, .stop = !canceled, .hurry = canceled && ending != Ending::Killed}, deadline);
        if (!events) {
            return runner::unexpected(events.error());
        }

        if (events->output) {
            child.read(ChildStream::output);
        }
        if (events->error) {
            child.read(ChildStream::error);
        }
        if (events->input) {
            child.write();
        }
        const auto now = Clock::now();
        if (events->exit) {
            exited = true;
            if (ending == Ending::None) {
                next_step = now + pipe_grace;
            }
        }
        if (events->stop || (!canceled && stop.requested())) {
            canceled = true;
            if (ending == Ending::None) {
                begin_ending(now);
            }
        }
        if (canceled && ending != Ending::Killed && (events->hurry || stop.hurried())) {
            // No time for a polite end: the stop hurried has killed the group.
            kill(now);
        } else if (ending == Ending::None && !exited && limit_at && now >= *limit_at) {
            timed_out = true;
            begin_ending(now);
        } else if (ending == Ending::None && exited && next_step && now >= *next_step && streams_open()) {
            // The child is gone, but something it started holds its pipes.
            begin_ending(now);
        } else if (ending == Ending::Terminated && now >= *next_step) {
            kill(now);
        }
    }

    auto result = child.finish();
    if (!result) {
        return runner::unexpected(result.error());
    }
    if (canceled) {
        return runner::unexpected(std::make_error_code(std::errc::operation_canceled));
    }
    result->timed_out = timed_out;
    return result;
}

}  // namespace

Expected<ChildOutput, std::error_code> run_to_completion(const ChildCommand& command, const RunStop& stop) {
    try {
        auto child = detail::SystemChild::start(command, stop);
        if (!child) {
            return runner::unexpected(child.error());
        }
        return drive(*child, command, stop);
    } catch (const std::bad_alloc&) {
        return runner::unexpected(std::make_error_code(std::errc::not_enough_memory));
    }
}

Expected<ChildOutput, std::error_code> run_to_completion(const ChildCommand& command) {
    return run_to_completion(command, process_run_stop());
}

}  // namespace runner::platform
