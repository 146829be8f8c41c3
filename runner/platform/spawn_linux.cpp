// Linux's start of a run's child (vfork and execve, with the parent-death
// signal set in between), the exit descriptor of a child (a pidfd), and the
// adoption of what the children leave outside their process groups.

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/platform/orphans.hpp"
#include "runner/platform/spawn_impl.hpp"

namespace runner::platform::detail {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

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

}  // namespace

// Starts the child with vfork and execve, as posix_spawnp would (default
// signal dispositions, an empty signal mask, a process group of its own,
// the pipes as its standard streams, its working directory), and with the
// parent-death signal set. The error that keeps it from starting comes from
// the child through a pipe of its own that exec closes.
Expected<pid_t, std::error_code> start_process(const ChildCommand& command, ChildStreams streams, char* const* argv,
                                               char* const* envp) {
    auto report = make_child_pipe();
    if (!report) {
        return runner::unexpected(report.error());
    }
    const std::vector<std::string> candidates = program_candidates(command.program);
    ExecPlan plan;
    plan.input = streams.input;
    plan.output = streams.output;
    plan.error = streams.error;
    plan.report = report->write_end.get();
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
    if (const int status = ::pthread_sigmask(SIG_SETMASK, &all_signals, &previous); status != 0) {
        return runner::unexpected(std::error_code{status, std::system_category()});
    }
    const pid_t pid = vfork_and_exec(plan);
    const int vfork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) {
        return runner::unexpected(std::error_code{vfork_error, std::system_category()});
    }
    report->write_end.reset();
    int child_error = 0;
    ssize_t n = 0;
    while ((n = ::read(report->read_end.get(), &child_error, sizeof child_error)) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof child_error)) {
        return pid;
    }
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return runner::unexpected(std::error_code{child_error, std::system_category()});
}

// Reaps the adopted orphans that have exited, so that none stays a zombie
// until the end of the run. Cheap when there are none: one waitid.
void reap_exited_orphans() noexcept {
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
}

Expected<UniqueFd, std::error_code> exit_descriptor(pid_t pid) {
    // Kernels before 5.3 and valgrind, which does not know the call, have no
    // pidfds: they get none, and the caller a thread.
    UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (fd.get() < 0 && errno != ENOSYS) {
        return runner::unexpected(last_error());
    }
    return fd;
}

}  // namespace runner::platform::detail

namespace runner::platform {

bool can_adopt_orphans() noexcept { return true; }

bool adopt_orphans() noexcept {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return false;
    detail::adopting().store(true);
    return true;
}

void end_adopted_orphans() noexcept {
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
}

}  // namespace runner::platform
