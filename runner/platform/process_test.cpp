// These tests drive POSIX tools and shells; process_windows_test.cpp holds
// the Windows ones.
#ifndef _WIN32

#include "runner/platform/process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runner/platform/temp_dir.hpp"

namespace runner::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Designated initialisers would leave GCC 12 warning about every member not
// named, so commands are built field by field.
ChildCommand command(std::string program, std::vector<std::string> args = {}) {
    ChildCommand result;
    result.program = std::move(program);
    result.args = std::move(args);
    return result;
}

ChildCommand shell(std::string script) { return command("sh", {"-c", std::move(script)}); }

ChildCommand with_input(ChildCommand base, std::string input) {
    base.input = std::move(input);
    return base;
}

ChildCommand in_dir(ChildCommand base, std::filesystem::path dir) {
    base.working_dir = std::move(dir);
    return base;
}

ChildOutput run_ok(const ChildCommand& command) {
    auto result = run_to_completion(command);
    if (!result) {
        ADD_FAILURE() << "run failed: " << result.error().message();
        return {};
    }
    return std::move(result).value();
}

std::error_code run_error(const ChildCommand& command, const RunStop& stop = process_run_stop()) {
    auto result = run_to_completion(command, stop);
    if (result) {
        ADD_FAILURE() << "run unexpectedly succeeded";
        return {};
    }
    return result.error();
}

TEST(RunToCompletionTest, ProgramThatCannotBeStartedIsAnError) {
    const struct {
        const char* what;
        ChildCommand command;
        int error;
    } cases[] = {
        {"missing absolute path", command("/nonexistent/dir/kivo"), ENOENT},
        {"name not on PATH", command("no-such-program-anywhere-4711"), ENOENT},
        {"empty program", command(""), ENOENT},
        {"not executable", command("/dev/null"), EACCES},
        {"missing working directory", in_dir(command("true"), "/nonexistent/dir"), ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run_error(c.command), std::error_code(c.error, std::system_category()));
    }
}

TEST(RunToCompletionTest, ExitCodeIsReported) {
    for (const int code : {0, 1, 2, 101, 255}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(run_ok(shell("exit " + std::to_string(code))).exit_code, code);
    }
}

TEST(RunToCompletionTest, DeathBySignalHasNoExitCode) {
    const auto output = run_ok(shell("echo before; kill -KILL $$; echo after"));
    EXPECT_EQ(output.exit_code, std::nullopt);
    EXPECT_EQ(output.signal, SIGKILL);
    EXPECT_EQ(output.out, bytes_of("before\n"));
}

TEST(RunToCompletionTest, ArgumentsArePassedVerbatimWithoutAShell) {
    const auto output = run_ok(command("printf", {"<%s>\n", "two words", "$HOME", "", "'\"*"}));
    EXPECT_EQ(output.out, bytes_of("<two words>\n<$HOME>\n<>\n<'\"*>\n"));
    EXPECT_EQ(output.exit_code, 0);
}

// Sets a variable of this process for the test's duration, so that the child
// has something known to inherit, override and lose; its earlier value, if
// any, comes back afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

std::vector<std::string> lines_of(const Bytes& bytes) {
    std::vector<std::string> lines;
    std::string line;
    for (const auto byte : bytes) {
        if (byte == '\n') {
            lines.push_back(std::move(line));
            line.clear();
        } else {
            line += static_cast<char>(byte);
        }
    }
    return lines;
}

TEST(RunToCompletionTest, EnvironmentIsInheritedWithOverridesAndRemovals) {
    const ScopedEnv kept("PROCESS_TEST_KEPT", "kept");
    const ScopedEnv replaced("PROCESS_TEST_REPLACED", "old");
    const ScopedEnv removed("PROCESS_TEST_REMOVED", "gone");

    auto env = command("/usr/bin/env");
    env.env = {{"PROCESS_TEST_REPLACED", "first"}, {"PROCESS_TEST_NEW", "a=b c"}, {"PROCESS_TEST_REPLACED", "new"}};
    env.env_remove = {"PROCESS_TEST_REMOVED"};
    const auto output = run_ok(env);
    const auto lines = lines_of(output.out);
    const auto count = [&](std::string_view prefix) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    };
    const auto has = [&](std::string_view line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_TRUE(has("PROCESS_TEST_KEPT=kept"));
    EXPECT_TRUE(has("PROCESS_TEST_REPLACED=new"));
    EXPECT_EQ(count("PROCESS_TEST_REPLACED="), 1);
    EXPECT_TRUE(has("PROCESS_TEST_NEW=a=b c"));
    EXPECT_EQ(count("PROCESS_TEST_REMOVED="), 0);
    EXPECT_TRUE(has("PATH=" + std::string(std::getenv("PATH"))));

    // The parent's own environment is left as it was.
    EXPECT_STREQ(std::getenv("PROCESS_TEST_REPLACED"), "old");
    EXPECT_STREQ(std::getenv("PROCESS_TEST_REMOVED"), "gone");
    EXPECT_EQ(std::getenv("PROCESS_TEST_NEW"), nullptr);
}

TEST(RunToCompletionTest, WorkingDirectoryIsTheChildsOnly) {
    auto created = TempDir::create("process_test.");
    ASSERT_TRUE(created.has_value()) << created.error().message();
    const auto& dir = created.value();
    const auto before = std::filesystem::current_path();

    const auto output = run_ok(in_dir(command("pwd", {"-P"}), dir.path()));
    EXPECT_EQ(output.out, bytes_of(std::filesystem::canonical(dir.path()).native() + "\n"));
    EXPECT_EQ(std::filesystem::current_path(), before);

    const auto inherited = run_ok(command("pwd", {"-P"}));
    EXPECT_EQ(inherited.out, bytes_of(std::filesystem::canonical(before).native() + "\n"));
}

TEST(RunToCompletionTest, StandardInputIsAtEndOfFileAtOnce) {
    // Without the close, both reads would wait for input forever.
    const auto output = run_ok(shell("cat; if read line; then echo data; else echo eof; fi"));
    EXPECT_EQ(output.out, bytes_of("eof\n"));
}

TEST(RunToCompletionTest, InputReachesTheChild) {
    const std::string input = "first line\nsecond \xff line\n";
    EXPECT_EQ(run_ok(with_input(command("cat"), input)).out, bytes_of(input));
}

TEST(RunToCompletionTest, LargeInputIsWrittenWhileOutputIsDrained) {
    // More than both pipes hold: writing it all before reading would block.
    std::string input(std::size_t{3} << 20, '\0');
    for (std::size_t i = 0; i < input.size(); ++i) {
        input[i] = static_cast<char>(i * 7 % 251);
    }
    const auto output = run_ok(with_input(shell("tee /dev/stderr"), input));
    EXPECT_TRUE(output.out == bytes_of(input));
    EXPECT_TRUE(output.err == bytes_of(input));
}

TEST(RunToCompletionTest, ChildThatIgnoresItsInputDoesNotKillTheParent) {
    // SIGPIPE's default action would end this test process.
    struct sigaction previous {};
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ASSERT_EQ(::sigaction(SIGPIPE, &default_action, &previous), 0);

    const auto output = run_ok(with_input(command("true"), std::string(std::size_t{1} << 20, 'x')));
    EXPECT_EQ(output.exit_code, 0);

    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "SIGPIPE left pending";
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGPIPE), 0) << "SIGPIPE left blocked";
    ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST(RunToCompletionTest, ChildStartsWithDefaultSignalsAndEmptyMask) {
    struct sigaction previous {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigset_t previous_mask;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask), 0);

    // The child reads its own status: the bit masks of blocked and ignored
    // signals, bit n-1 standing for signal n.
    const auto output = run_ok(command("grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}));

    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);
    const auto lines = lines_of(output.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "SigBlk:\t0000000000000000");
    ASSERT_TRUE(lines[1].starts_with("SigIgn:\t"));
    // glibc's posix_spawn leaves its two internal signals (32 and 33)
    // ignored and gives no way to reset them; every standard signal must be
    // back at its default.
    const auto ignored = std::stoull(lines[1].substr(8), nullptr, 16);
    EXPECT_EQ(ignored & 0x7fffffffu, 0u) << lines[1];
}

TEST(RunToCompletionTest, FailedWaitIsAnError) {
    // With SIGCHLD ignored the kernel reaps children itself, and waitpid
    // fails with ECHILD once the child is gone; a child that is gone even
    // before the run opens its pidfd gives ESRCH there.
    struct sigaction previous {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
    const auto error = run_error(shell("echo output; echo error >&2"));
    ::sigaction(SIGCHLD, &previous, nullptr);
    EXPECT_TRUE(error == std::error_code(ECHILD, std::system_category()) ||
                error == std::error_code(ESRCH, std::system_category()))
        << error.message();

    // Runs after the failed one are unaffected.
    EXPECT_EQ(run_ok(shell("echo again")).out, bytes_of("again\n"));
}

std::string numbered_lines(int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) {
        text += std::to_string(i);
        text += '\n';
    }
    return text;
}

TEST(RunToCompletionTest, MegabytesOnBothStreamsArriveCompleteAndInOrder) {
    // Each stream alone overfills its pipe while the other is written, so
    // reading one to the end before the other would deadlock.
    const auto output = run_ok(shell("seq 1 700000 >&2 & seq 1 700000; seq 1 100000 >&2; wait"));
    const std::string lines = numbered_lines(700000);
    EXPECT_EQ(output.exit_code, 0);
    EXPECT_TRUE(output.out == bytes_of(lines)) << "stdout has " << output.out.size() << " bytes";
    ASSERT_EQ(output.err.size(), lines.size() + numbered_lines(100000).size());
}

TEST(RunToCompletionTest, BytesArriveUntouched) {
    const auto output = run_ok(shell(R"(printf 'a\377b\300\200c\r\n\000d'; printf '\356\377' >&2)"));
    EXPECT_EQ(output.out, (Bytes{'a', 0xff, 'b', 0xc0, 0x80, 'c', '\r', '\n', 0, 'd'}));
    EXPECT_EQ(output.err, (Bytes{0xee, 0xff}));
}

TEST(RunToCompletionTest, ChildrenRunConcurrentlyFromSeveralThreads) {
    // A pipe end leaked into a sibling child would hold that run open until
    // the sibling ended; with close-on-exec pipes each run ends on its own.
    std::vector<std::thread> threads;
    std::vector<ChildOutput> outputs(8);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        threads.emplace_back([&outputs, i] {
            outputs[i] = run_ok(shell("echo " + std::to_string(i) + "; echo err" + std::to_string(i) + " >&2"));
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        EXPECT_EQ(outputs[i].out, bytes_of(std::to_string(i) + "\n"));
        EXPECT_EQ(outputs[i].err, bytes_of("err" + std::to_string(i) + "\n"));
    }
}

// The pipes this process holds, by the kernel's name ("pipe:[<inode>]").
std::set<std::string> pipes_held_here() {
    std::set<std::string> pipes;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        std::string target = std::filesystem::read_symlink(entry.path(), error).native();
        if (target.starts_with("pipe:")) {
            pipes.insert(std::move(target));
        }
    }
    return pipes;
}

TEST(RunToCompletionTest, NoChildInheritsThePipesOfRunsStartedBesideIt) {
    // Each child lists the pipes its shell holds beyond the three standard
    // streams. Pipes this process held before the runs (the test's own
    // environment may pass some on) are not the runs'; any other is a pipe
    // end of a run that was started on another thread at the same moment.
    const std::set<std::string> before = pipes_held_here();
    constexpr std::size_t threads_count = 16;
    constexpr std::size_t runs_each = 8;
    std::vector<std::vector<std::string>> leaked(threads_count);
    {
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < threads_count; ++t) {
            threads.emplace_back([&leaked, &before, t] {
                for (std::size_t run = 0; run < runs_each; ++run) {
                    const auto output = run_ok(shell("ls -l /proc/$$/fd"));
                    for (const auto& line : lines_of(output.out)) {
                        const auto arrow = line.find(" -> pipe:");
                        if (arrow == std::string::npos) {
                            continue;
                        }
                        const auto number_at = line.rfind(' ', arrow - 1) + 1;
                        const int fd = std::stoi(line.substr(number_at, arrow - number_at));
                        const std::string target = line.substr(arrow + 4);
                        if (fd > 2 && !before.contains(target)) {
                            leaked[t].push_back(line);
                        }
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }
    for (std::size_t t = 0; t < threads_count; ++t) {
        EXPECT_TRUE(leaked[t].empty()) << "thread " << t << ": " << testing::PrintToString(leaked[t]);
    }
}

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

ChildCommand limited(ChildCommand base, std::chrono::milliseconds limit) {
    base.time_limit = limit;
    return base;
}

// Whether `pid` names a process that has not died (a zombie has). Waits up
// to two seconds for it to go: a process that lost its parent is reaped by
// another, and a signal takes a moment to land.
bool still_alive(pid_t pid) {
    const auto until = Clock::now() + 2s;
    for (;;) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) {
            return false;
        }
        const auto state_at = line.rfind(") ");
        if (state_at != std::string::npos && line[state_at + 2] == 'Z') {
            return false;
        }
        if (Clock::now() >= until) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
}

pid_t pid_on_line(const Bytes& out, std::size_t line) {
    const auto lines = lines_of(out);
    return line < lines.size() ? static_cast<pid_t>(std::stol(lines[line])) : 0;
}

// Pipes and anonymous descriptors (pidfds, eventfds): what a run opens.
// Files are not counted, as a sanitizer's runtime opens some at any time.
std::size_t open_descriptors() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).native();
        if (target.starts_with("pipe:") || target.starts_with("anon_inode:")) {
            ++count;
        }
    }
    return count;
}

TEST(RunToCompletionTest, ChildLeadsAProcessGroupOfItsOwn) {
    // Field 5 of /proc/<pid>/stat is the process group.
    const auto lines =
        lines_of(run_ok(shell("echo $$; cut -d' ' -f5 /proc/$$/stat; cut -d' ' -f5 /proc/self/stat")).out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], lines[0]);
    EXPECT_EQ(lines[2], lines[0]) << "a grandchild stays in the group";
    EXPECT_NE(lines[0], std::to_string(::getpgrp()));
}

TEST(RunToCompletionTest, TimeLimitEndsTheWholeGroupWithTheOutputSoFar) {
    const struct {
        const char* what;
        const char* script;
        int signal;
        std::chrono::milliseconds at_least;
    } cases[] = {
        {"ends on SIGTERM", "sleep 30 & echo $!; sleep 30", SIGTERM, 0ms},
        {"ignores SIGTERM", "trap '' TERM; sleep 30 & echo $!; sleep 30", SIGKILL, kill_grace},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto started = Clock::now();
        const auto output = run_ok(limited(shell(c.script), 300ms));
        const auto elapsed = Clock::now() - started;
        EXPECT_TRUE(output.timed_out);
        EXPECT_EQ(output.exit_code, std::nullopt);
        EXPECT_EQ(output.signal, c.signal);
        EXPECT_GE(elapsed, 300ms + c.at_least);
        EXPECT_LT(elapsed, 300ms + c.at_least + 1500ms);
        const pid_t grandchild = pid_on_line(output.out, 0);
        ASSERT_GT(grandchild, 0);
        EXPECT_FALSE(still_alive(grandchild));
    }
}

TEST(RunToCompletionTest, ChildThatEndsWithinItsLimitIsNotTimedOut) {
    const auto output = run_ok(limited(shell("echo done; exit 4"), 10s));
    EXPECT_FALSE(output.timed_out);
    EXPECT_EQ(output.exit_code, 4);
    EXPECT_EQ(output.out, bytes_of("done\n"));
}

TEST(RunToCompletionTest, DescendantsHoldingThePipesAfterTheExitAreEnded) {
    // Within pipe_grace the late output still counts.
    const auto prompt = run_ok(shell("(sleep 0.1; echo late) & echo early; exit 3"));
    EXPECT_EQ(prompt.exit_code, 3);
    EXPECT_EQ(prompt.out, bytes_of("early\nlate\n"));

    const auto started = Clock::now();
    const auto held = run_ok(shell("sleep 30 & echo $!; echo gone >&2; exit 3"));
    const auto elapsed = Clock::now() - started;
    EXPECT_EQ(held.exit_code, 3);
    EXPECT_FALSE(held.timed_out);
    EXPECT_EQ(held.err, bytes_of("gone\n"));
    EXPECT_GE(elapsed, pipe_grace);
    EXPECT_LT(elapsed, pipe_grace + 1500ms);
    const pid_t holder = pid_on_line(held.out, 0);
    ASSERT_GT(holder, 0);
    EXPECT_FALSE(still_alive(holder));
}

TEST(RunToCompletionTest, HolderInASessionOfItsOwnIsGivenUp) {
    // Out of the group's reach: the run gives its pipes up and completes.
    const auto started = Clock::now();
    const auto output = run_ok(shell("setsid sh -c 'echo $$; exec sleep 30' & sleep 0.1; echo left >&2; exit 0"));
    const auto elapsed = Clock::now() - started;
    EXPECT_EQ(output.exit_code, 0);
    EXPECT_EQ(output.err, bytes_of("left\n"));
    EXPECT_LT(elapsed, 2 * pipe_grace + kill_grace + 1500ms);
    const pid_t holder = pid_on_line(output.out, 0);
    ASSERT_GT(holder, 0);
    ::kill(holder, SIGKILL);
}

TEST(RunToCompletionTest, StopEndsRunsInProgressAndRefusesLaterOnes) {
    RunStop stop;
    Expected<ChildOutput, std::error_code> in_progress = ChildOutput{};
    const auto started = Clock::now();
    std::thread runner([&] { in_progress = run_to_completion(shell("sleep 30 & echo $!; sleep 30"), stop); });
    std::this_thread::sleep_for(200ms);
    stop.request();
    stop.request();  // a second request changes nothing
    runner.join();
    EXPECT_LT(Clock::now() - started, 1500ms);
    ASSERT_FALSE(in_progress.has_value());
    EXPECT_EQ(in_progress.error(), std::errc::operation_canceled);

    const auto dir = TempDir::create("process_test.").value();
    const auto later = run_to_completion(shell("touch '" + (dir.path() / "started").native() + "'"), stop);
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error(), std::errc::operation_canceled);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "started"));
}

// A hurry kills every group under the switch at once, also those that
// ignore the SIGTERM of a plain request, and with no kill_grace to wait.
TEST(RunToCompletionTest, HurryKillsEveryGroupWithoutGrace) {
    for (const bool requested_first : {true, false}) {
        SCOPED_TRACE(requested_first ? "after a request" : "alone");
        RunStop stop;
        constexpr std::size_t runs = 3;
        std::vector<Expected<ChildOutput, std::error_code>> results(runs, ChildOutput{});
        std::vector<std::thread> runners;
        for (std::size_t i = 0; i < runs; ++i) {
            runners.emplace_back([&, i] { results[i] = run_to_completion(shell("trap '' TERM; sleep 30"), stop); });
        }
        std::this_thread::sleep_for(200ms);
        if (requested_first) {
            stop.request();
            std::this_thread::sleep_for(100ms);
            EXPECT_FALSE(stop.await_no_children(0ms)) << "SIGTERM alone ended a group that ignores it";
        }
        const auto hurried = Clock::now();
        stop.hurry();
        EXPECT_TRUE(stop.await_no_children(kill_grace / 2));
        for (std::thread& thread : runners) thread.join();
        EXPECT_LT(Clock::now() - hurried, kill_grace / 2);
        for (const auto& result : results) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), std::errc::operation_canceled);
        }
        EXPECT_TRUE(stop.hurried());
        EXPECT_EQ(run_error(shell("exit 0"), stop), std::errc::operation_canceled);
    }
}

// Whatever owned them, the temporary directories are gone, and none can be
// made after. In a child process: the switch is process-wide and one-way.
TEST(TempDirTest, RemovalBeforeExitTakesEveryDirectoryAndRefusesNewOnes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto owned = TempDir::create(".tmp").value();
            auto kept = TempDir::create(".tmp").value();
            const auto kept_path = kept.keep();
            std::filesystem::create_directories(owned.path() / "a" / "b");
            std::ofstream(owned.path() / "a" / "b" / "file") << "content";
            remove_temp_dirs_before_exit();
            remove_temp_dirs_before_exit();
            const bool owned_gone = !std::filesystem::exists(owned.path());
            const bool kept_stays = std::filesystem::is_directory(kept_path);
            std::filesystem::remove(kept_path);
            const auto later = TempDir::create(".tmp");
            const bool refused = !later && later.error() == std::errc::operation_canceled;
            ::_exit(owned_gone && kept_stays && refused ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(RunToCompletionTest, EveryWayOfEndingReleasesItsDescriptors) {
    RunStop stopped;
    stopped.request();
    process_run_stop();
    const std::size_t before = open_descriptors();
    run_ok(shell("echo out; echo err >&2"));
    run_error(command("/nonexistent/kivo"));
    run_ok(limited(shell("sleep 30"), 50ms));
    run_ok(shell("sleep 30 & exit 0"));
    run_ok(with_input(command("true"), std::string(std::size_t{1} << 20, 'x')));
    EXPECT_EQ(run_error(shell("exit 0"), stopped), std::errc::operation_canceled);
    EXPECT_EQ(open_descriptors(), before);
}

TEST(TempDirTest, CreatesPrivateUniqueDirectoriesAndRemovesThem) {
    std::filesystem::path first_path;
    {
        auto first = TempDir::create(".tmp");
        auto second = TempDir::create(".tmp");
        ASSERT_TRUE(first.has_value()) << first.error().message();
        ASSERT_TRUE(second.has_value()) << second.error().message();
        const auto& dir = first.value();
        first_path = dir.path();
        EXPECT_NE(first_path, second.value().path());
        EXPECT_EQ(first_path.parent_path(), temp_root());

        const std::string name = first_path.filename().native();
        ASSERT_EQ(name.size(), 10u);
        EXPECT_TRUE(name.starts_with(".tmp"));
        EXPECT_TRUE(std::all_of(name.begin() + 4, name.end(), [](char c) { return std::isalnum(c) != 0; }));
        EXPECT_EQ(std::filesystem::status(first_path).permissions(), std::filesystem::perms::owner_all);

        std::filesystem::create_directories(first_path / "a" / "b");
        std::ofstream(first_path / "a" / "b" / "file") << "content";
    }
    EXPECT_FALSE(std::filesystem::exists(first_path));
}

TEST(TempDirTest, MoveTransfersOwnershipAndKeepGivesItUp) {
    auto created = TempDir::create_in(temp_root(), "temp_dir_test.");
    ASSERT_TRUE(created.has_value()) << created.error().message();
    TempDir moved = std::move(created).value();
    const auto path = moved.path();
    {
        TempDir target = std::move(moved);
        EXPECT_TRUE(moved.path().empty());
        EXPECT_TRUE(std::filesystem::exists(path));
    }
    EXPECT_FALSE(std::filesystem::exists(path));

    auto kept = TempDir::create_in(temp_root(), "temp_dir_test.").value();
    const auto kept_path = kept.keep();
    { const TempDir released = std::move(kept); }
    EXPECT_TRUE(std::filesystem::is_directory(kept_path));
    std::filesystem::remove(kept_path);
}

// A relative TMPDIR or parent is taken from the current directory, and the
// path handed out is absolute: a child told it finds the directory from
// wherever it starts.
TEST(TempDirTest, RelativeParentsGiveAbsolutePaths) {
    auto scratch = TempDir::create("temp_dir_test.");
    ASSERT_TRUE(scratch.has_value()) << scratch.error().message();
    const std::filesystem::path parent = scratch.value().path();
    const std::filesystem::path relative = std::filesystem::relative(parent, std::filesystem::current_path());
    ASSERT_TRUE(relative.is_relative()) << relative;

    const ScopedEnv tmpdir("TMPDIR", relative.c_str());
    EXPECT_TRUE(temp_root().is_absolute()) << temp_root();
    EXPECT_TRUE(std::filesystem::equivalent(temp_root(), parent));
    for (const bool from_root : {true, false}) {
        SCOPED_TRACE(from_root ? "under temp_root()" : "in a relative parent");
        const auto created = from_root ? TempDir::create(".tmp") : TempDir::create_in(relative, ".tmp");
        ASSERT_TRUE(created.has_value()) << created.error().message();
        const std::filesystem::path path = created.value().path();
        EXPECT_TRUE(path.is_absolute()) << path;
        EXPECT_TRUE(std::filesystem::equivalent(path.parent_path(), parent)) << path;
        EXPECT_EQ(run_ok(in_dir(command("test", {"-d", path.native()}), path)).exit_code, 0) << path;
    }
}

// A tree in `top` made by `make`, deleted by its TempDir's release: it
// leaves nothing, and outside it only what links point to, untouched. As
// an ordinary user the modes matter (root passes every permission check).
TEST(TempDirTest, RemovalTakesTreesThatToolsLeaveWhateverTheirShape) {
    auto outside = TempDir::create("temp_dir_test.").value();
    const std::filesystem::path target_dir = outside.path() / "dir";
    const std::filesystem::path target_file = outside.path() / "file";
    std::filesystem::create_directory(target_dir);
    std::ofstream(target_dir / "kept") << "kept";
    std::ofstream(target_file) << "kept";
    ::chmod(target_dir.c_str(), 0500);
    using Make = void (*)(const std::filesystem::path& top, const std::filesystem::path& outside);
    const struct {
        const char* what;
        Make make;
    } cases[] = {
        {"read-only directory holding a read-only file (a module cache)",
         [](const auto& top, const auto&) {
             std::filesystem::create_directories(top / "cache" / "mod@v1");
             std::ofstream(top / "cache" / "mod@v1" / "go.mod") << "module m";
             ::chmod((top / "cache" / "mod@v1" / "go.mod").c_str(), 0444);
             ::chmod((top / "cache" / "mod@v1").c_str(), 0555);
             ::chmod((top / "cache").c_str(), 0555);
         }},
        {"directories of mode 000, empty and not",
         [](const auto& top, const auto&) {
             std::filesystem::create_directories(top / "closed" / "inner");
             std::ofstream(top / "closed" / "inner" / "file") << "x";
             std::filesystem::create_directory(top / "empty");
             ::chmod((top / "closed" / "inner").c_str(), 0);
             ::chmod((top / "closed").c_str(), 0);
             ::chmod((top / "empty").c_str(), 0);
         }},
        {"write-only and search-only directories",
         [](const auto& top, const auto&) {
             for (const auto& [name, mode] : {std::pair{"w", 0300}, std::pair{"x", 0100}}) {
                 std::filesystem::create_directory(top / name);
                 std::ofstream(top / name / "file") << "x";
                 ::chmod((top / name).c_str(), static_cast<mode_t>(mode));
             }
         }},
        {"the top itself of mode 000",
         [](const auto& top, const auto&) {
             std::ofstream(top / "file") << "x";
             ::chmod(top.c_str(), 0);
         }},
        {"links to a read-only directory and a file outside, and a dangling one",
         [](const auto& top, const auto& out) {
             std::filesystem::create_directory(top / "sub");
             std::filesystem::create_directory_symlink(out / "dir", top / "sub" / "to_dir");
             std::filesystem::create_symlink(out / "file", top / "to_file");
             std::filesystem::create_symlink(top / "nowhere", top / "dangling");
         }},
        {"a FIFO and many files",
         [](const auto& top, const auto&) {
             ::mkfifo((top / "fifo").c_str(), 0600);
             for (int i = 0; i < 300; ++i) std::ofstream(top / ("f" + std::to_string(i))) << i;
         }},
        {"a chain of directories deeper than PATH_MAX allows to name",
         [](const auto& top, const auto&) {
             const std::string name(200, 'd');
             int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
             for (int depth = 0; depth < 100 && fd >= 0; ++depth) {
                 ::mkdirat(fd, name.c_str(), 0700);
                 const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                 ::close(fd);
                 fd = next;
             }
             ASSERT_GE(fd, 0);
             ::close(::openat(fd, "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0400));
             ::fchmod(fd, 0500);
             ::close(fd);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::path top;
        {
            auto dir = TempDir::create_in(outside.path(), ".tmp").value();
            top = dir.path();
            c.make(top, outside.path());
        }
        std::error_code error;
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(top, error))) << top;
        EXPECT_EQ(std::filesystem::status(target_dir).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        EXPECT_TRUE(std::filesystem::exists(target_dir / "kept"));
        EXPECT_TRUE(std::filesystem::exists(target_file));
    }
    ::chmod(target_dir.c_str(), 0700);
}

// However few descriptors the process may open, a deep tree goes: the
// removal holds one directory open at a time. In a child process, whose
// limit can be lowered.
TEST(TempDirTest, RemovalNeedsOnlyAFewDescriptors) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto dir = TempDir::create(".tmp").value();
            const std::filesystem::path top = dir.path();
            std::filesystem::path deep = top;
            for (int depth = 0; depth < 200; ++depth) deep /= "d";
            std::filesystem::create_directories(deep);
            std::ofstream(deep / "file") << "x";
            int highest = 0;
            for (int fd = 0; fd < 1024; ++fd) {
                if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
            }
            rlimit few{};
            few.rlim_cur = few.rlim_max = static_cast<rlim_t>(highest) + 3;
            if (::setrlimit(RLIMIT_NOFILE, &few) != 0) ::_exit(2);
            { const TempDir released = std::move(dir); }
            ::_exit(std::filesystem::exists(top) ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}

// What cannot be deleted is named on standard error with the system's
// reason, and the rest goes. Made by root and deleted by an ordinary user,
// who can neither change a mode of root's nor write in its directory.
TEST(TempDirTest, WhatCannotBeDeletedIsReportedByPathAndReason) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make what an ordinary user cannot delete";
    constexpr uid_t nobody = 65534;
    // Deleted by root after the child has left what it could not delete.
    // The child is forked, not started afresh, so that it makes no scratch
    // folder of its own that nobody would delete.
    auto scratch = TempDir::create("temp_dir_test.").value();
    ASSERT_EQ(::chown(scratch.path().c_str(), nobody, nobody), 0);
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            auto dir = TempDir::create_in(scratch.path(), ".tmp").value();
            const std::filesystem::path top = dir.path();
            std::filesystem::create_directories(top / "locked");
            std::ofstream(top / "locked" / "file\x1b[2J") << "x";
            std::ofstream(top / "free") << "x";
            ::chmod((top / "locked").c_str(), 0555);
            if (::chown(top.c_str(), nobody, nobody) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 ||
                ::setuid(nobody) != 0) {
                ::_exit(2);
            }
            { const TempDir released = std::move(dir); }
            const bool rest_gone = !std::filesystem::exists(top / "free");
            ::_exit(rest_gone && std::filesystem::exists(top / "locked") ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        "warning: cannot delete .*/locked/file\\\\x1b\\[2J: Permission denied \\(os error 13\\)\n");
}

TEST(TempDirTest, MissingParentIsAnError) {
    auto created = TempDir::create_in("/nonexistent/parent", ".tmp");
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), std::error_code(ENOENT, std::system_category()));
}

}  // namespace
}  // namespace runner::platform

#endif  // _WIN32
