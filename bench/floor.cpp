// The floor of the live suite: the same fourteen runs of the tool, each in a
// fresh sandbox home with the same fixture files, its output drained, at
// most J at a time under one poll loop on one thread, and nothing checked.
//
//     bench_floor TOOL [J]

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Gives the tool's runs the least handling that still starts, drains and reaps them. main tops up
// a list of running children from a fixed table of cases, polls both pipes of each child, and
// reads once from every pipe that has an event. A child whose two streams have both closed is
// waited for, its home directory is deleted, and its place goes to the next case. Setup errors end
// the whole program, while the tool's exit status and output are collected but not looked at.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Filled by position in cases(), so the order of the fields matters; trailing fields left out
// there keep the defaults given here.
struct Case {
    std::vector<std::string> args;
    bool in_repo = false;         // runs in <home>/repo, which exists
    const char* registry = nullptr;  // repo/.claude/LIVE_AGENT_IDS.json
    bool tracked_context = false;    // .zeb/psyches/tracked/testid.md
};

const char* const one_agent =
    R"({"version":2,"ids":[{"id":"fenwit","last_active":"2026-05-10T14:00:00Z"}],"last_used":"fenwit"})";
const char* const three_agents = R"({"version":2,"ids":[{"id":"grumbo","last_active":"2026-05-05T14:00:00Z"},)"
                                 R"({"id":"fenwit","last_active":"2026-05-10T11:00:00Z"},)"
                                 R"({"id":"plixter","last_active":"2026-05-09T14:00:00Z"}],"last_used":"fenwit"})";

std::vector<Case> cases() {
    return {
        {{"fork", "../etc/passwd", "safe-new"}, true},
        {{"fork", "ghost-src", "ghost-new"}, true},
        {{"clear-psyche", "testid"}},
        {{"context-save", "testid", "inline-summary"}},
        {{"list"}},
        {{"list-psyches"}},
        {{"psyche-download", "testid"}, false, nullptr, true},
        {{"psyche-download", "testid"}},
        {{"pulse-wait", "10"}},
        {{"foobar"}},
        {{"pick-spec"}, true, one_agent},
        {{"pick-spec", "--resolve", "../etc/passwd"}, true},
        {{"pick-spec"}, true, three_agents},
        {{"pick-spec"}, true},
    };
}

// Prints the text for the current errno, so a caller whose error comes as a return value has to
// store it in errno first.
[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
    if (!file) die(path.c_str());
}

// A descriptor of -1 means that stream has ended. When both are -1 the child is ready to be waited
// for and removed from the list.
struct Running {
    pid_t pid = -1;
    fs::path home;
    int out = -1;
    int err = -1;
    std::string out_bytes;
    std::string err_bytes;
};

Running start(const Case& c, const std::string& tool) {
    const fs::path root = std::getenv("TMPDIR") != nullptr && *std::getenv("TMPDIR") != '\0'
                              ? fs::path(std::getenv("TMPDIR"))
                              : fs::path("/tmp");
    // mkdtemp overwrites the six X characters in place, so the string has to be writable, and
    // afterwards it holds the real path.
    std::string pattern = (root / ".tmpXXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
    Running run;
    run.home = pattern;
    fs::create_directories(run.home / ".claude");
    write_file(run.home / ".claude/settings.json",
               R"({"env":{"KIVO":")" + tool + R"(","LIVE":")" + tool + R"( live"},"hooks":{}})");
    if (c.in_repo) fs::create_directories(run.home / "repo");
    if (c.registry != nullptr) {
        // Creates repo as well when it is not there yet, and does nothing for directories that
        // already exist.
        fs::create_directories(run.home / "repo/.claude");
        write_file(run.home / "repo/.claude/LIVE_AGENT_IDS.json", c.registry);
    }
    if (c.tracked_context) {
        fs::create_directories(run.home / ".zeb/psyches/tracked");
        write_file(run.home / ".zeb/psyches/tracked/testid.md", "test context");
    }

    // The sandbox's own values go in first and the inherited entries of the same names are skipped
    // below, so each of the three appears once. The comparison includes the equals sign, so a
    // variable such as HOMEPAGE is still passed on.
    std::vector<std::string> env_strings = {"HOME=" + run.home.native(), "USERPROFILE=" + run.home.native(),
                                            "ZEB_HOME=" + (run.home / ".zeb").native()};
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.starts_with("HOME=") || entry.starts_with("USERPROFILE=") || entry.starts_with("ZEB_HOME=")) continue;
        env_strings.push_back(entry);
    }
    std::vector<std::string> arg_strings = {tool, "live"};
    arg_strings.insert(arg_strings.end(), c.args.begin(), c.args.end());
    // argv and envp hold bare pointers into the string vectors. Both vectors must be complete
    // before the pointers are taken, since growth would move the strings, and must stay alive
    // until posix_spawn returns.
    std::vector<char*> argv;
    for (auto& a : arg_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in_pipe[2];
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec leaves the child only the copies made by dup2 on 0, 1 and 2. Without it the
    // child would also inherit the write end of its own input pipe and never see the end of its
    // input.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        die("pipe2");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    const std::string repo = (run.home / "repo").native();
    if (c.in_repo) posix_spawn_file_actions_addchdir_np(&actions, repo.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Group 0 with the SETPGROUP flag puts each child in a new process group whose id is its own
    // pid, apart from the benchmark's group.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    const int status = ::posix_spawn(&run.pid, tool.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (status != 0) {
        // posix_spawn returns the error number instead of setting errno, and die reads errno.
        errno = status;
        die("posix_spawn");
    }
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);  // no input: closed at once
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    run.out = out_pipe[0];
    run.err = err_pipe[0];
    return run;
}

// One read; closes the descriptor at the end of the stream.
void read_some(int& fd, std::string& into) {
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
        into.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
        ::close(fd);
        // Marks the stream as ended for poll, which ignores negative descriptors, and for the
        // reaping test in main. After EINTR the descriptor stays open and is tried again on a
        // later turn.
        fd = -1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_floor TOOL [J]\n");
        return 2;
    }
    // Absolute, as the suite makes it: some runs start in another directory.
    const std::string tool = std::filesystem::absolute(argv[1]).native();
    const std::size_t jobs = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2;
    const std::vector<Case> all = cases();
    std::size_t next = 0;
    std::size_t done = 0;
    std::vector<Running> running;
    while (next < all.size() || !running.empty()) {
        while (running.size() < jobs && next < all.size()) {
            running.push_back(start(all[next++], tool));
        }
        // Rebuilt each turn because the list of children changes. Child i owns slots 2i and 2i+1,
        // so the second child's output is slot 2 and its error stream slot 3.
        std::vector<pollfd> fds;
        for (const Running& run : running) {
            fds.push_back({run.out, POLLIN, 0});
            fds.push_back({run.err, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) die("poll");
        for (std::size_t i = 0; i < running.size(); ++i) {
            Running& run = running[i];
            if (run.out >= 0 && fds[2 * i].revents != 0) read_some(run.out, run.out_bytes);
            if (run.err >= 0 && fds[2 * i + 1].revents != 0) read_some(run.err, run.err_bytes);
        }
        // Children are erased only after all reads of this turn, because an erase shifts the later
        // ones and their indexes would no longer match fds.
        for (auto it = running.begin(); it != running.end();) {
            if (it->out < 0 && it->err < 0) {
                int status = 0;
                // Both streams are closed, so the child has usually exited or is about to; the
                // wait is repeated if a signal interrupts it.
                while (::waitpid(it->pid, &status, 0) < 0 && errno == EINTR) {
                }
                // With an error code argument, remove_all reports a failed removal there instead
                // of throwing, so a leftover directory does not stop the benchmark.
                std::error_code ignored;
                fs::remove_all(it->home, ignored);
                ++done;
                it = running.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::printf("%zu tool runs\n", done);
}
