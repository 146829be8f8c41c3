#include "runner/platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/platform/unique_fd.hpp"

extern char** environ;

namespace runner::platform {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

struct pipe_pair {
    UniqueFd read_end;
    UniqueFd write_end;
};

// Moves a close-on-exec descriptor above the standard streams. A pipe end
// that landed on 0, 1 or 2 (the parent had one of them closed) would break
// the child's dup2 file actions: dup2 onto itself keeps close-on-exec set,
// and an earlier dup2 could overwrite it before it is copied.
std::error_code lift_above_standard_streams(UniqueFd& fd) {
    if (fd.get() > STDERR_FILENO) {
        return {};
    }
    const int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (lifted < 0) {
        return last_error();
    }
    fd.reset(lifted);
    return {};
}

// Close-on-exec on both ends, so that children started at the same moment by
// other threads never inherit this run's pipes (a leaked write end would keep
// a reader here waiting for an end of stream that never comes).
std::error_code make_pipe(pipe_pair& pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return last_error();
    }
    pipe.read_end.reset(fds[0]);
    pipe.write_end.reset(fds[1]);
    if (auto error = lift_above_standard_streams(pipe.read_end)) {
        return error;
    }
    return lift_above_standard_streams(pipe.write_end);
}

class spawn_file_actions {
public:
    spawn_file_actions() { error_ = ::posix_spawn_file_actions_init(&actions_); }
    ~spawn_file_actions() {
        if (error_ == 0) {
            ::posix_spawn_file_actions_destroy(&actions_);
        }
    }
    spawn_file_actions(const spawn_file_actions&) = delete;
    spawn_file_actions& operator=(const spawn_file_actions&) = delete;

    int init_error() const noexcept { return error_; }
    posix_spawn_file_actions_t* get() noexcept { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    int error_ = 0;
};

class spawn_attributes {
public:
    spawn_attributes() { error_ = ::posix_spawnattr_init(&attributes_); }
    ~spawn_attributes() {
        if (error_ == 0) {
            ::posix_spawnattr_destroy(&attributes_);
        }
    }
    spawn_attributes(const spawn_attributes&) = delete;
    spawn_attributes& operator=(const spawn_attributes&) = delete;

    int init_error() const noexcept { return error_; }
    posix_spawnattr_t* get() noexcept { return &attributes_; }

private:
    posix_spawnattr_t attributes_{};
    int error_ = 0;
};

// A started child in a process group of its own (its pid is the group's
// id). Unless it has been reaped, the destructor kills the group and reaps
// the child, so that no error path leaves a zombie or an orphan behind.
// While the child is unreaped its pid, and so the group id, cannot be taken
// by another process, which makes signalling the group safe even after the
// child has exited.
class child_process {
public:
    // `stop` has registered the child.
    child_process(pid_t pid, const RunStop& stop) noexcept : pid_(pid), stop_(stop) {}
    ~child_process() {
        if (pid_ > 0) {
            signal_group(SIGKILL);
            int status = 0;
            (void)wait(status);
        }
    }
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    pid_t pid() const noexcept { return pid_; }

    // Whether the child has exited, without reaping it.
    bool has_exited() const noexcept {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
    }

    // The child itself as well: it may have moved to a group of its own.
    void signal_group(int signal) const noexcept {
        ::kill(-pid_, signal);
        ::kill(pid_, signal);
    }

    // Reaps the child, waiting without a time limit. After a failed wait
    // the pid is given up as well: it may already belong to someone else,
    // so it is never signalled again.
    std::error_code wait(int& status) noexcept {
        const pid_t pid = std::exchange(pid_, -1);
        stop_.forget_child(pid);
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                return last_error();
            }
        }
        return {};
    }

private:
    pid_t pid_;
    const RunStop& stop_;
};

// A pipe holds 64 KiB by default, so a read rarely returns more.
using read_buffer = std::array<std::uint8_t, std::size_t{64} * 1024>;

// The capacity for `needed` bytes of output when `capacity` is too small.
// Up to 1 MiB the usual doubling. Beyond it, blocks of at least 64 MiB:
// the allocator maps blocks that large afresh and unmaps them when freed,
// and pages never written take no memory, whereas the middle-sized blocks
// that plain doubling leaves behind stay with the allocator, resident, for
// the rest of the run.
std::size_t grown_capacity(std::size_t capacity, std::size_t needed) noexcept {
    constexpr std::size_t small = std::size_t{1} << 20;
    constexpr std::size_t mapped = std::size_t{64} << 20;
    const std::size_t doubled = std::max(2 * capacity, needed);
    return doubled <= small ? doubled : std::max(doubled, mapped);
}

// One output stream being drained.
struct stream_reader {
    UniqueFd fd;
    std::vector<std::uint8_t> data;
    bool failed = false;

    bool open() const noexcept { return fd.get() >= 0; }

    // One read of what is there, through `buffer` (which needs no clearing),
    // onto the end of what was read before. A stream whose reading failed
    // counts as empty.
    void read_some(read_buffer& buffer) noexcept {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n > 0) {
            try {
                const std::size_t needed = data.size() + static_cast<std::size_t>(n);
                if (needed > data.capacity()) {
                    data.reserve(grown_capacity(data.capacity(), needed));
                }
                data.insert(data.end(), buffer.data(), buffer.data() + n);
            } catch (const std::bad_alloc&) {
                fail();
            }
        } else if (n == 0) {
            fd.reset();
        } else if (errno != EINTR && errno != EAGAIN) {
            fail();
        }
    }

    void fail() noexcept {
        failed = true;
        fd.reset();
    }

    std::vector<std::uint8_t> take() noexcept {
        if (failed) {
            data.clear();
        }
        return std::move(data);
    }
};

// Keeps SIGPIPE blocked on this thread while the child's input is written.
// A child that exits without reading it all makes the write fail with EPIPE
// and raises SIGPIPE, which by default would end this whole process; one
// that this thread caused is taken off the pending set before unblocking.
class broken_pipe_guard {
public:
    broken_pipe_guard() noexcept {
        sigemptyset(&pipe_signal_);
        sigaddset(&pipe_signal_, SIGPIPE);
        active_ = ::pthread_sigmask(SIG_BLOCK, &pipe_signal_, &previous_mask_) == 0;
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~broken_pipe_guard() {
        if (!active_) {
            return;
        }
        if (broken_ && !was_pending_) {
            const timespec no_wait{};
            while (::sigtimedwait(&pipe_signal_, nullptr, &no_wait) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
    }
    broken_pipe_guard(const broken_pipe_guard&) = delete;
    broken_pipe_guard& operator=(const broken_pipe_guard&) = delete;

    void note_broken() noexcept { broken_ = true; }

private:
    sigset_t pipe_signal_{};
    sigset_t previous_mask_{};
    bool active_ = false;
    bool was_pending_ = false;
    bool broken_ = false;
};

// Writes what the pipe takes of `input` without blocking; closes the pipe
// once all is written or the child stopped reading.
void write_some(UniqueFd& fd, std::string_view& input, broken_pipe_guard& guard) noexcept {
    const ssize_t n = ::write(fd.get(), input.data(), input.size());
    if (n >= 0) {
        input.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EPIPE) {
        guard.note_broken();
        input = {};
    } else if (errno != EINTR && errno != EAGAIN) {
        input = {};
    }
    if (input.empty()) {
        fd.reset();
    }
}

std::string_view entry_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The inherited environment with `command.env` set over it (the last setting
// of a name wins) and `command.env_remove` taken out. The parent's own
// environment is only read.
std::vector<std::string> child_environment(const ChildCommand& command) {
    std::vector<std::pair<std::string_view, std::string_view>> settings;
    settings.reserve(command.env.size());
    for (const auto& [name, value] : command.env) {
        bool replaced = false;
        for (auto& setting : settings) {
            if (setting.first == name) {
                setting.second = value;
                replaced = true;
            }
        }
        if (!replaced) {
            settings.emplace_back(name, value);
        }
    }
    const auto overridden = [&](std::string_view name) {
        for (const auto& setting : settings) {
            if (setting.first == name) {
                return true;
            }
        }
        for (const auto& removed : command.env_remove) {
            if (removed == name) {
                return true;
            }
        }
        return false;
    };

    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (!overridden(entry_name(text))) {
            entries.emplace_back(text);
        }
    }
    for (const auto& [name, value] : settings) {
        bool removed = false;
        for (const auto& name_removed : command.env_remove) {
            removed = removed || name_removed == name;
        }
        if (!removed) {
            std::string entry;
            entry.reserve(name.size() + 1 + value.size());
            entry.append(name).append(1, '=').append(value);
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

std::vector<char*> pointer_array(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (auto& text : strings) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

std::error_code from_status(int status) {
    return status == 0 ? std::error_code{} : std::error_code{status, std::system_category()};
}

using Clock = std::chrono::steady_clock;

// Milliseconds until `deadline` for poll, rounded up so that the wake-up is
// never early; -1 (no time-out) without a deadline.
int poll_timeout(std::optional<Clock::time_point> deadline) {
    if (!deadline) {
        return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) {
        return 0;
    }
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// The run after the start, on the calling thread alone: one poll over the
// output pipes, the input pipe, the child's pidfd and the stop switch.
std::variant<ChildOutput, std::error_code> drive(child_process& child, const UniqueFd& exit_fd, UniqueFd input_fd,
                                                 UniqueFd out_fd, UniqueFd err_fd, const ChildCommand& command,
                                                 const RunStop& stop) {
    stream_reader out{std::move(out_fd), {}, false};
    stream_reader err{std::move(err_fd), {}, false};
    read_buffer buffer;
    std::string_view input = command.input;
    std::optional<broken_pipe_guard> guard;
    if (input.empty()) {
        input_fd.reset();
    } else {
        const int flags = ::fcntl(input_fd.get(), F_GETFL);
        if (flags < 0 || ::fcntl(input_fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
            return last_error();
        }
        guard.emplace();
    }

    // None until the group is being ended; then SIGTERM has been sent, and
    // after kill_grace SIGKILL.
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
    // SIGKILL, or giving up the pipes.
    std::optional<Clock::time_point> next_step;
    const auto begin_ending = [&] {
        child.signal_group(SIGTERM);
        ending = Ending::Terminated;
        next_step = Clock::now() + kill_grace;
    };

    for (;;) {
        const bool streams_open = out.open() || err.open();
        if (exited && (!streams_open || (ending == Ending::Killed && Clock::now() >= *next_step))) {
            break;
        }

        std::array<pollfd, 6> fds{};
        std::size_t count = 0;
        const auto watch = [&](int fd, short events) {
            fds[count++] = pollfd{fd, events, 0};
            return count - 1;
        };
        constexpr std::size_t none = fds.size();
        const std::size_t out_at = out.open() ? watch(out.fd.get(), POLLIN) : none;
        const std::size_t err_at = err.open() ? watch(err.fd.get(), POLLIN) : none;
        const std::size_t input_at = input_fd.get() >= 0 ? watch(input_fd.get(), POLLOUT) : none;
        const std::size_t exit_at = !exited && exit_fd.get() >= 0 ? watch(exit_fd.get(), POLLIN) : none;
        const std::size_t stop_at = !canceled && stop.wait_fd() >= 0 ? watch(stop.wait_fd(), POLLIN) : none;
        const std::size_t hurry_at =
            canceled && ending != Ending::Killed && stop.hurry_fd() >= 0 ? watch(stop.hurry_fd(), POLLIN) : none;

        std::optional<Clock::time_point> deadline = next_step;
        if (ending == Ending::None && !exited && limit_at && (!deadline || *limit_at < *deadline)) {
            deadline = limit_at;
        }
        // After SIGKILL only the exit is awaited, however long it takes.
        if (ending == Ending::Killed && !exited) {
            deadline.reset();
        }
        // Without a pidfd the exit can only be looked for now and then.
        const auto check_exit_at = Clock::now() + exit_check_interval;
        if (!exited && exit_fd.get() < 0 && (!deadline || check_exit_at < *deadline)) {
            deadline = check_exit_at;
        }
        if (::poll(fds.data(), count, poll_timeout(deadline)) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_error();
        }

        const auto ready = [&](std::size_t at) { return at != none && fds[at].revents != 0; };
        if (ready(out_at)) {
            out.read_some(buffer);
        }
        if (ready(err_at)) {
            err.read_some(buffer);
        }
        if (ready(input_at)) {
            write_some(input_fd, input, *guard);
        }
        const auto now = Clock::now();
        if (ready(exit_at) || (!exited && exit_fd.get() < 0 && child.has_exited())) {
            exited = true;
            if (ending == Ending::None) {
                next_step = now + pipe_grace;
            }
        }
        if (ready(stop_at) || (!canceled && stop.requested())) {
            canceled = true;
            if (ending == Ending::None) {
                begin_ending();
            }
        }
        if (canceled && ending != Ending::Killed && (ready(hurry_at) || stop.hurried())) {
            // No time for SIGTERM: the stop hurried has killed the group.
            child.signal_group(SIGKILL);
            ending = Ending::Killed;
            next_step = now + pipe_grace;
        } else if (ending == Ending::None && !exited && limit_at && now >= *limit_at) {
            timed_out = true;
            begin_ending();
        } else if (ending == Ending::None && exited && next_step && now >= *next_step &&
                   (out.open() || err.open())) {
            // The child is gone, but something it started holds its pipes.
            begin_ending();
        } else if (ending == Ending::Terminated && now >= *next_step) {
            child.signal_group(SIGKILL);
            ending = Ending::Killed;
            next_step = now + pipe_grace;
        }
    }

    int status = 0;
    if (auto error = child.wait(status)) {
        return error;
    }
    if (canceled) {
        return std::make_error_code(std::errc::operation_canceled);
    }
    ChildOutput result;
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    result.timed_out = timed_out;
    result.out = out.take();
    result.err = err.take();
    return result;
}

}  // namespace

std::variant<ChildOutput, std::error_code> run_to_completion(const ChildCommand& command, const RunStop& stop) {
    if (command.program.empty()) {
        return std::error_code{ENOENT, std::system_category()};
    }
    try {
        pipe_pair input_pipe;
        pipe_pair output_pipe;
        pipe_pair error_pipe;
        for (pipe_pair* pipe : {&input_pipe, &output_pipe, &error_pipe}) {
            if (auto error = make_pipe(*pipe)) {
                return error;
            }
        }

        spawn_file_actions actions;
        if (auto error = from_status(actions.init_error())) {
            return error;
        }
        // dup2 clears close-on-exec on the copy; the originals stay marked and
        // vanish at exec.
        for (const auto& [fd, target] : {std::pair{input_pipe.read_end.get(), STDIN_FILENO},
                                         std::pair{output_pipe.write_end.get(), STDOUT_FILENO},
                                         std::pair{error_pipe.write_end.get(), STDERR_FILENO}}) {
            if (auto error = from_status(::posix_spawn_file_actions_adddup2(actions.get(), fd, target))) {
                return error;
            }
        }
        if (command.working_dir) {
            if (auto error = from_status(
                    ::posix_spawn_file_actions_addchdir_np(actions.get(), command.working_dir->c_str()))) {
                return error;
            }
        }

        // The runner ignores SIGPIPE and test threads may block signals; both
        // would otherwise be inherited across exec.
        spawn_attributes attributes;
        if (auto error = from_status(attributes.init_error())) {
            return error;
        }
        sigset_t all_signals;
        sigfillset(&all_signals);
        sigset_t no_signals;
        sigemptyset(&no_signals);
        if (auto error = from_status(::posix_spawnattr_setsigdefault(attributes.get(), &all_signals))) {
            return error;
        }
        if (auto error = from_status(::posix_spawnattr_setsigmask(attributes.get(), &no_signals))) {
            return error;
        }
        // A process group of its own: the whole tree the child starts can be
        // ended at once, and a terminal's interrupt reaches it only through
        // this process.
        if (auto error = from_status(::posix_spawnattr_setpgroup(attributes.get(), 0))) {
            return error;
        }
        if (auto error = from_status(::posix_spawnattr_setflags(
                attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP))) {
            return error;
        }

        std::vector<std::string> argument_strings;
        argument_strings.reserve(command.args.size() + 1);
        argument_strings.push_back(command.program);
        argument_strings.insert(argument_strings.end(), command.args.begin(), command.args.end());
        std::vector<char*> argv = pointer_array(argument_strings);
        std::vector<std::string> environment_strings = child_environment(command);
        std::vector<char*> envp = pointer_array(environment_strings);

        // glibc's posix_spawnp reports a failed exec (and a failed chdir) as
        // its return value, so no error pipe of our own is needed.
        pid_t pid = -1;
        int spawn_status = 0;
        const bool started = stop.start_child([&] {
            spawn_status = ::posix_spawnp(&pid, command.program.c_str(), actions.get(), attributes.get(),
                                          argv.data(), envp.data());
            return spawn_status == 0 ? pid : -1;
        });
        if (!started) {
            return std::make_error_code(std::errc::operation_canceled);
        }
        if (auto error = from_status(spawn_status)) {
            return error;
        }
        child_process child(pid, stop);

        // Only the child may hold these ends: a write end left open here
        // would keep this run from ever seeing the end of the stream.
        input_pipe.read_end.reset();
        output_pipe.write_end.reset();
        error_pipe.write_end.reset();

        // The exit is learnt from the pidfd without reaping, so the group id
        // stays reserved until the run is over. Where pidfds are missing
        // (kernels before 5.3, and valgrind, which does not know the call),
        // the run looks for the exit now and then instead.
        const UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (exit_fd.get() < 0 && errno != ENOSYS) {
            return last_error();
        }
        return drive(child, exit_fd, std::move(input_pipe.write_end), std::move(output_pipe.read_end),
                     std::move(error_pipe.read_end), command, stop);
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

std::variant<ChildOutput, std::error_code> run_to_completion(const ChildCommand& command) {
    return run_to_completion(command, process_run_stop());
}

RunStop::RunStop() noexcept
    : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), hurry_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

RunStop::~RunStop() {
    for (const int fd : {fd_, hurry_fd_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

namespace {

// Never read: the descriptor stays readable for every run.
void make_readable(int fd) noexcept {
    if (fd >= 0) {
        const std::uint64_t one = 1;
        while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace

void RunStop::request() noexcept {
    // Under the lock, so that no child starts after a request.
    bool first = false;
    {
        const std::lock_guard lock(mutex_);
        first = !requested_.exchange(true);
    }
    if (first) {
        make_readable(fd_);
    }
}

void RunStop::hurry() noexcept {
    request();
    bool first = false;
    {
        const std::lock_guard lock(mutex_);
        first = !hurried_.exchange(true);
        // Every child here is unreaped, so its group id is still its own.
        for (const int pid : children_) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
        }
    }
    if (first) {
        make_readable(hurry_fd_);
    }
}

bool RunStop::await_no_children(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return no_children_.wait_for(lock, limit, [this] { return children_.empty(); });
}

void RunStop::forget_child(int pid) const noexcept {
    bool none_left = false;
    {
        const std::lock_guard lock(mutex_);
        const auto found = std::find(children_.begin(), children_.end(), pid);
        if (found != children_.end()) {
            *found = children_.back();
            children_.pop_back();
        }
        none_left = children_.empty();
    }
    if (none_left) {
        no_children_.notify_all();
    }
}

RunStop& process_run_stop() {
    static RunStop stop;
    return stop;
}

}  // namespace runner::platform
