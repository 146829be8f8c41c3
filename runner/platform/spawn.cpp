#include "runner/platform/spawn_impl.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#if !KIVO_PLATFORM_POSIX
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace runner::platform::detail {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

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
std::error_code make_child_pipe(PipeEnds& pipe) {
    auto made = make_pipe();
    if (!made) {
        return made.error();
    }
    pipe = std::move(*made);
    if (auto error = lift_above_standard_streams(pipe.read_end)) {
        return error;
    }
    return lift_above_standard_streams(pipe.write_end);
}

#if KIVO_PLATFORM_POSIX

class SpawnFileActions {
public:
    SpawnFileActions() { error_ = ::posix_spawn_file_actions_init(&actions_); }
    ~SpawnFileActions() {
        if (error_ == 0) {
            ::posix_spawn_file_actions_destroy(&actions_);
        }
    }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;

    int init_error() const noexcept { return error_; }
    posix_spawn_file_actions_t* get() noexcept { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    int error_ = 0;
};

class SpawnAttributes {
public:
    SpawnAttributes() { error_ = ::posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() {
        if (error_ == 0) {
            ::posix_spawnattr_destroy(&attributes_);
        }
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    int init_error() const noexcept { return error_; }
    posix_spawnattr_t* get() noexcept { return &attributes_; }

private:
    posix_spawnattr_t attributes_{};
    int error_ = 0;
};

#endif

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

// The children that runs own, from their start until their run has reaped
// them: the reaping of orphans leaves them alone, as a run learns of its
// child's exit without reaping it (the group id must stay reserved) and then
// reaps it itself. Process-wide, as a process has one set of children; its
// lock is also what every reaping of an orphan holds, so that no orphan's
// pid is signalled after it could have been reaped and reused.
class RunChildren {
public:
    // Calls `spawn`, which returns the pid of the child it started or -1,
    // and claims that child before anything that reaps orphans can see it.
    template <class Spawn>
    pid_t claim(Spawn spawn) {
        const std::lock_guard lock(mutex_);
        pids_.reserve(pids_.size() + 1);
        const pid_t pid = spawn();
        if (pid > 0) pids_.push_back(pid);
        return pid;
    }

    // The child `pid` has been reaped by its run.
    void release(pid_t pid) noexcept {
        const std::lock_guard lock(mutex_);
        const auto found = std::find(pids_.begin(), pids_.end(), pid);
        if (found != pids_.end()) {
            *found = pids_.back();
            pids_.pop_back();
        }
    }

    std::mutex& mutex() noexcept { return mutex_; }

    // Under mutex(): whether `pid` is a child of this process that no run
    // owns and that was not started in this process's own group (a child
    // started by other means than a run, std::system say, is left to whoever
    // started it).
    bool orphan(pid_t pid) const noexcept {
        if (std::find(pids_.begin(), pids_.end(), pid) != pids_.end()) return false;
        const pid_t group = ::getpgid(pid);
        return group >= 0 && group != ::getpgrp();
    }

private:
    std::mutex mutex_;
    std::vector<pid_t> pids_;
};

RunChildren& run_children() {
    static RunChildren children;
    return children;
}

#if !KIVO_PLATFORM_POSIX

// Set once this process has become the reaper of its descendants' orphans.
std::atomic<bool>& adopting() {
    static std::atomic<bool> adopting{false};
    return adopting;
}

bool all_digits(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Every child of this process, running or not yet reaped: each thread's
// list in /proc (a child belongs to the thread that started it, an adopted
// orphan to one the kernel chose), else, where the kernel keeps no such
// lists, every process whose parent this one is.
std::vector<pid_t> children_of_this_process() {
    std::vector<pid_t> children;
    bool listed = false;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) {
            if (!all_digits(entry->d_name)) continue;
            std::ifstream list(std::string("/proc/self/task/") + entry->d_name + "/children");
            listed = listed || list.is_open();
            for (long pid = 0; list >> pid;) children.push_back(static_cast<pid_t>(pid));
        }
        ::closedir(tasks);
    }
    if (listed) return children;
    const pid_t self = ::getpid();
    if (DIR* processes = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(processes)) {
            if (!all_digits(entry->d_name)) continue;
            std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
            std::string line;
            std::getline(stat, line);
            // "pid (name) state ppid ...": the name may hold anything but
            // ends at the last parenthesis.
            const std::size_t name_end = line.rfind(')');
            if (name_end == std::string::npos) continue;
            char state = 0;
            long parent = 0;
            if (std::sscanf(line.c_str() + name_end + 1, " %c %ld", &state, &parent) == 2 && parent == self) {
                children.push_back(static_cast<pid_t>(std::atol(entry->d_name)));
            }
        }
        ::closedir(processes);
    }
    return children;
}

// Everything the child needs between vfork and exec, made beforehand: the
// child shares this process's memory until it execs, so it allocates
// nothing and calls only async-signal-safe functions.
struct ExecPlan {
    int input = -1;   // becomes standard input
    int output = -1;  // standard output
    int error = -1;   // standard error
    int report = -1;  // takes the errno of a start that failed
    const char* working_dir = nullptr;
    std::vector<const char*> candidates;  // the program's paths, tried in turn
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    pid_t parent = -1;
};

[[noreturn]] void fail_in_child(int report, int error) noexcept {
    while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// In the child, with every signal blocked: what posix_spawn's attributes
// and file actions do, and the parent-death signal, which they cannot set.
[[noreturn]] void exec_in_child(const ExecPlan& plan) noexcept {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        (void)::sigaction(signal, &default_action, nullptr);
    }
    if (::setpgid(0, 0) != 0) fail_in_child(plan.report, errno);
    // Killed when the thread that started it ends, should this process die
    // without ending it (SIGKILL leaves no time for that). The thread is
    // the run's, which lives until it has reaped this child. A parent that
    // died before the setting leaves nobody to signal it: checked after.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(plan.report, errno);
    if (::getppid() != plan.parent) ::_exit(127);
    if (::dup2(plan.input, STDIN_FILENO) < 0 || ::dup2(plan.output, STDOUT_FILENO) < 0 ||
        ::dup2(plan.error, STDERR_FILENO) < 0) {
        fail_in_child(plan.report, errno);
    }
    if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) fail_in_child(plan.report, errno);
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The search of execvp: a candidate that is missing or not permitted
    // leads to the next; permission denied anywhere is the error then.
    int error = ENOENT;
    bool denied = false;
    for (const char* path : plan.candidates) {
        ::execve(path, plan.argv, plan.envp);
        error = errno;
        switch (error) {
            case EACCES: denied = true; break;
            case ENOENT:
            case ENOTDIR:
            case ESTALE:
            case ENODEV:
            case ETIMEDOUT: break;
            default: fail_in_child(plan.report, error);
        }
    }
    fail_in_child(plan.report, denied ? EACCES : error);
}

// Not inlined, so that the child never returns into a frame that the
// parent goes on to use.
[[gnu::noinline]] pid_t vfork_and_exec(const ExecPlan& plan) noexcept {
    const pid_t pid = ::vfork();
    if (pid == 0) exec_in_child(plan);
    return pid;
}

// Where `program` is looked for: itself when it holds a slash, else each
// directory of PATH in turn (an empty entry is the current directory), as
// posix_spawnp does.
std::vector<std::string> program_candidates(const std::string& program) {
    if (program.find('/') != std::string::npos) return {program};
    // getenv is safe here: nothing in this project changes its own
    // environment while threads run.
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
    std::vector<std::string> candidates;
    for (;;) {
        const std::size_t colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        candidates.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return candidates;
}

#endif

}  // namespace

}  // namespace runner::platform::detail

namespace runner::platform {

bool can_adopt_orphans() noexcept { return KIVO_PLATFORM_POSIX == 0; }

bool adopt_orphans() noexcept {
#if KIVO_PLATFORM_POSIX
    return false;
#else
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return false;
    detail::adopting().store(true);
    return true;
#endif
}

void end_adopted_orphans() noexcept {
#if !KIVO_PLATFORM_POSIX
    if (!detail::adopting().load()) return;
    try {
        detail::RunChildren& children = detail::run_children();
        const std::lock_guard lock(children.mutex());
        // An orphan's own children come to this process as it dies: the
        // next round takes them. The rounds are bounded against a tree
        // that forks as fast as it is killed.
        for (int round = 0; round < 100; ++round) {
            std::vector<pid_t> orphans = detail::children_of_this_process();
            std::erase_if(orphans, [&](pid_t pid) { return !children.orphan(pid); });
            if (orphans.empty()) return;
            for (const pid_t pid : orphans) {
                // Unreaped, the orphan keeps its pid, and so the id of a
                // group it leads, from being reused.
                if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
                ::kill(pid, SIGKILL);
            }
            for (const pid_t pid : orphans) {
                while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                }
            }
        }
    } catch (const std::bad_alloc&) {
        // Whatever is left goes to init when this process ends.
    }
#endif
}

}  // namespace runner::platform

namespace runner::platform::detail {

namespace {

// Reaps the adopted orphans that have exited, so that none stays a zombie
// until the end of the run. Cheap when there are none: one waitid.
void reap_exited_orphans() noexcept {
#if !KIVO_PLATFORM_POSIX
    if (!adopting().load()) return;
    try {
        RunChildren& children = run_children();
        const std::lock_guard lock(children.mutex());
        for (;;) {
            siginfo_t info{};
            if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
            if (!children.orphan(info.si_pid)) break;
            while (::waitpid(info.si_pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
            }
        }
        // The first exited child belongs to a run, which reaps it itself,
        // and hides any other from waitid: each child is looked at in turn.
        for (const pid_t pid : children_of_this_process()) {
            if (!children.orphan(pid)) continue;
            siginfo_t info{};
            while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) < 0 && errno == EINTR) {
            }
        }
    } catch (const std::bad_alloc&) {
        // The next run's end, or the end of the run, reaps them.
    }
#endif
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)), stop_(other.stop_) {}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        signal_group(SIGKILL);
        (void)wait();
    }
}

void ChildProcess::signal_group(int signal) const noexcept {
    ::kill(-pid_, signal);
    ::kill(pid_, signal);
}

Expected<int, std::error_code> ChildProcess::wait() noexcept {
    const pid_t pid = std::exchange(pid_, -1);
    stop_->forget_child(pid);
    int status = 0;
    int result = 0;
    while ((result = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    const std::error_code error = result < 0 ? last_error() : std::error_code{};
    run_children().release(pid);
    reap_exited_orphans();
    if (error) {
        return runner::unexpected(error);
    }
    return status;
}

namespace {

// The three pipe ends that become the child's standard streams.
struct ChildStreams {
    int input;
    int output;
    int error;
};

#if KIVO_PLATFORM_POSIX

// Starts the child with posix_spawnp: the pid, or -1 with `status` set to
// the error that kept it from starting.
pid_t start_process(const ChildCommand& command, ChildStreams streams, char* const* argv, char* const* envp,
                    int& status) {
    SpawnFileActions actions;
    status = actions.init_error();
    if (status != 0) return -1;
    // dup2 clears close-on-exec on the copy; the originals stay marked and
    // vanish at exec.
    for (const auto& [fd, target] : {std::pair{streams.input, STDIN_FILENO}, std::pair{streams.output, STDOUT_FILENO},
                                     std::pair{streams.error, STDERR_FILENO}}) {
        status = ::posix_spawn_file_actions_adddup2(actions.get(), fd, target);
        if (status != 0) return -1;
    }
    if (command.working_dir) {
        status = ::posix_spawn_file_actions_addchdir_np(actions.get(), command.working_dir->c_str());
        if (status != 0) {
            return -1;
        }
    }

    // The runner ignores SIGPIPE and test threads may block signals; both
    // would otherwise be inherited across exec.
    SpawnAttributes attributes;
    status = attributes.init_error();
    if (status != 0) return -1;
    sigset_t all_signals;
    sigfillset(&all_signals);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    status = ::posix_spawnattr_setsigdefault(attributes.get(), &all_signals);
    if (status != 0) return -1;
    status = ::posix_spawnattr_setsigmask(attributes.get(), &no_signals);
    if (status != 0) return -1;
    // A process group of its own: the whole tree the child starts can be
    // ended at once, and a terminal's interrupt reaches it only through
    // this process.
    status = ::posix_spawnattr_setpgroup(attributes.get(), 0);
    if (status != 0) return -1;
    status = ::posix_spawnattr_setflags(attributes.get(),
                                        POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    if (status != 0) {
        return -1;
    }
    // glibc's posix_spawnp reports a failed exec (and a failed chdir) as
    // its return value, so no error pipe of our own is needed.
    const SpawnWindow window;
    pid_t pid = -1;
    status = ::posix_spawnp(&pid, command.program.c_str(), actions.get(), attributes.get(), argv, envp);
    return status == 0 ? pid : -1;
}

#else

// Starts the child with vfork and execve, as posix_spawnp would (default
// signal dispositions, an empty signal mask, a process group of its own,
// the pipes as its standard streams, its working directory), and with the
// parent-death signal set: the pid, or -1 with `status` set to the error
// that kept it from starting, which the child reports through a pipe of its
// own that exec closes.
pid_t start_process(const ChildCommand& command, ChildStreams streams, char* const* argv, char* const* envp,
                    int& status) {
    PipeEnds report;
    if (const auto error = make_child_pipe(report)) {
        status = error.value();
        return -1;
    }
    const std::vector<std::string> candidates = program_candidates(command.program);
    ExecPlan plan;
    plan.input = streams.input;
    plan.output = streams.output;
    plan.error = streams.error;
    plan.report = report.write_end.get();
    plan.working_dir = command.working_dir ? command.working_dir->c_str() : nullptr;
    plan.candidates.reserve(candidates.size());
    for (const std::string& candidate : candidates) plan.candidates.push_back(candidate.c_str());
    plan.argv = argv;
    plan.envp = envp;
    plan.parent = ::getpid();

    // Every signal stays blocked until the child has reset its dispositions:
    // until it execs it runs in this process's memory, where no handler of
    // this process may run for it.
    sigset_t all_signals;
    sigfillset(&all_signals);
    sigset_t previous;
    status = ::pthread_sigmask(SIG_SETMASK, &all_signals, &previous);
    if (status != 0) return -1;
    const pid_t pid = vfork_and_exec(plan);
    const int vfork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) {
        status = vfork_error;
        return -1;
    }
    report.write_end.reset();
    int child_error = 0;
    ssize_t n = 0;
    while ((n = ::read(report.read_end.get(), &child_error, sizeof child_error)) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof child_error)) {
        status = 0;
        return pid;
    }
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    status = child_error;
    return -1;
}

#endif

}  // namespace

Expected<StartedChild, std::error_code> spawn_child(const ChildCommand& command, const RunStop& stop) {
    PipeEnds input_pipe;
    PipeEnds output_pipe;
    PipeEnds error_pipe;
    for (PipeEnds* pipe : {&input_pipe, &output_pipe, &error_pipe}) {
        if (auto error = make_child_pipe(*pipe)) {
            return runner::unexpected(error);
        }
    }

    std::vector<std::string> argument_strings;
    argument_strings.reserve(command.args.size() + 1);
    argument_strings.push_back(command.program);
    argument_strings.insert(argument_strings.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv = pointer_array(argument_strings);
    std::vector<std::string> environment_strings = child_environment(command);
    std::vector<char*> envp = pointer_array(environment_strings);

    const ChildStreams streams{input_pipe.read_end.get(), output_pipe.write_end.get(), error_pipe.write_end.get()};
    pid_t pid = -1;
    int spawn_status = 0;
    const bool started = stop.start_child([&] {
        pid = run_children().claim(
            [&] { return start_process(command, streams, argv.data(), envp.data(), spawn_status); });
        return pid;
    });
    if (!started) {
        return runner::unexpected(std::make_error_code(std::errc::operation_canceled));
    }
    if (auto error = from_status(spawn_status)) {
        return runner::unexpected(error);
    }
    ChildProcess child(pid, stop);

    // Only the child may hold these ends: a write end left open here would
    // keep this run from ever seeing the end of the stream.
    input_pipe.read_end.reset();
    output_pipe.write_end.reset();
    error_pipe.write_end.reset();
    return StartedChild{std::move(input_pipe.write_end), std::move(output_pipe.read_end),
                        std::move(error_pipe.read_end), std::move(child)};
}

}  // namespace runner::platform::detail
