#include "runner/platform/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace runner::platform {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Owns one file descriptor; -1 when empty.
class unique_fd {
public:
    unique_fd() noexcept = default;
    explicit unique_fd(int fd) noexcept : fd_(fd) {}
    unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    ~unique_fd() { reset(); }

    int get() const noexcept { return fd_; }
    // Never retried on EINTR: Linux has released the descriptor by then, and
    // a second close could hit one that another thread has just opened.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct pipe_pair {
    unique_fd read_end;
    unique_fd write_end;
};

// Moves a close-on-exec descriptor above the standard streams. A pipe end
// that landed on 0, 1 or 2 (the parent had one of them closed) would break
// the child's dup2 file actions: dup2 onto itself keeps close-on-exec set,
// and an earlier dup2 could overwrite it before it is copied.
std::error_code lift_above_standard_streams(unique_fd& fd) {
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

// A started child. Unless it has been waited for, the destructor kills and
// reaps it, so that no error path leaves a zombie or an orphan behind.
class child_process {
public:
    explicit child_process(pid_t pid) noexcept : pid_(pid) {}
    ~child_process() { kill(); }
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    void kill() noexcept {
        if (pid_ > 0) {
            const pid_t pid = std::exchange(pid_, -1);
            ::kill(pid, SIGKILL);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

    // Waits without a time limit. After a failed wait the pid is given up
    // as well: it may already belong to someone else, so it is never killed.
    std::error_code wait(int& status) noexcept {
        const pid_t pid = std::exchange(pid_, -1);
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                return last_error();
            }
        }
        return {};
    }

private:
    pid_t pid_;
};

// One output stream being drained. Shared between the reader thread and the
// caller: after a failed wait the caller leaves and the detached reader keeps
// the buffer alive until it reaches the end of the stream.
struct stream_reader {
    unique_fd fd;
    std::vector<std::uint8_t> data;
};

void drain(stream_reader& reader) noexcept {
    // A pipe holds 64 KiB by default, so a read rarely returns more.
    constexpr std::size_t chunk = std::size_t{64} * 1024;
    std::size_t used = 0;
    try {
        for (;;) {
            reader.data.resize(used + chunk);
            const ssize_t n = ::read(reader.fd.get(), reader.data.data() + used, chunk);
            if (n > 0) {
                used += static_cast<std::size_t>(n);
            } else if (n == 0) {
                break;
            } else if (errno != EINTR) {
                used = 0;  // a stream whose reading failed counts as empty
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        used = 0;
    }
    reader.data.resize(used);
    reader.fd.reset();
}

// Writes `input` to the child's standard input. A child that exits without
// reading it all makes the write fail with EPIPE and raises SIGPIPE, which by
// default would end this whole process; it is blocked on this thread for the
// write, and one it caused is taken off the pending set before unblocking.
void write_input(const unique_fd& fd, std::string_view input) noexcept {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t previous_mask;
    if (::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous_mask) != 0) {
        return;
    }
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    bool broken_pipe = false;
    while (!input.empty()) {
        const ssize_t n = ::write(fd.get(), input.data(), input.size());
        if (n >= 0) {
            input.remove_prefix(static_cast<std::size_t>(n));
        } else if (errno == EPIPE) {
            broken_pipe = true;
            break;
        } else if (errno != EINTR) {
            break;
        }
    }

    if (broken_pipe && !was_pending) {
        const timespec no_wait{};
        while (::sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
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

}  // namespace

std::variant<ChildOutput, std::error_code> run_to_completion(const ChildCommand& command) {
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
        if (auto error = from_status(
                ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK))) {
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
        if (auto error = from_status(::posix_spawnp(&pid, command.program.c_str(), actions.get(),
                                                    attributes.get(), argv.data(), envp.data()))) {
            return error;
        }
        child_process child(pid);

        // Only the child may hold these ends: a write end left open here
        // would keep the readers from ever seeing the end of the stream.
        input_pipe.read_end.reset();
        output_pipe.write_end.reset();
        error_pipe.write_end.reset();

        auto output_reader = std::make_shared<stream_reader>();
        output_reader->fd = std::move(output_pipe.read_end);
        auto error_reader = std::make_shared<stream_reader>();
        error_reader->fd = std::move(error_pipe.read_end);

        std::jthread output_thread;
        std::jthread error_thread;
        try {
            output_thread = std::jthread([reader = output_reader] { drain(*reader); });
            error_thread = std::jthread([reader = error_reader] { drain(*reader); });
        } catch (const std::system_error& error) {
            // Killing the child first ends the streams, so that a reader
            // already started can be joined.
            child.kill();
            return error.code();
        }

        if (!command.input.empty()) {
            write_input(input_pipe.write_end, command.input);
        }
        input_pipe.write_end.reset();

        int status = 0;
        if (auto error = child.wait(status)) {
            output_thread.detach();
            error_thread.detach();
            return error;
        }
        output_thread.join();
        error_thread.join();

        ChildOutput result;
        if (WIFEXITED(status)) {
            result.exit_code = WEXITSTATUS(status);
        }
        result.out = std::move(output_reader->data);
        result.err = std::move(error_reader->data);
        return result;
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

}  // namespace runner::platform
