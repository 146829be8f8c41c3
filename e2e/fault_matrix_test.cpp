// The live suite against tools that misbehave, and interrupted while they
// run. Whatever the tool does, the suite must not hang, must give the
// expected result or exit status, and must leave nothing behind: no sandbox
// in its private TMPDIR, no process of the tool (every one carries a marker
// in its environment), and no descriptor of its own.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/suite_run.hpp"
#include "runner/core/settings.hpp"
#include "runner/platform/process.hpp"
#include "runner/platform/temp_dir.hpp"
#include "runner/testing/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Env = std::vector<std::pair<std::string, std::string>>;
using runner::platform::ChildCommand;
using runner::platform::TempDir;
using runner::test_support::file_bytes;

// Three cases run one after the other: the middle one meets the faulty
// tool; the two around it run the real tool after noting how many pipes
// and anonymous descriptors (pidfds, eventfds: what a run of the tool opens)
// the suite holds, so a descriptor lost to the fault shows as a difference
// between the two notes. Files are not counted: a sanitizer's runtime opens
// and closes some of its own at any time. The count waits for the end of
// standard input, which the suite closes only after its own copies of the
// child's pipe ends.
const std::vector<std::string> three_cases = {
    "--exact", "fork_invalid_src_id_rejected", "fork_no_context_exits_1", "golden_clear_psyche_none", "--test-threads",
    "1"};
constexpr std::string_view faulty_case = "fork_no_context_exits_1";

constexpr const char* tool_prelude = R"SH(#!/bin/sh
note_descriptors() { cat >"$E2E_RECORDS/input"; ls -l "/proc/$PPID/fd" | grep -c -e 'pipe:' -e 'anon_inode:' >> "$E2E_RECORDS/fds"; exec "$E2E_REAL_TOOL" "$@"; }
case "$2 $3" in
  "clear-psyche testid"|"fork ../etc/passwd") note_descriptors "$@" ;;
esac
)SH";

struct SuiteRun {
    std::optional<int> exit_code;
    std::optional<int> signal;
    std::string out;
    std::string err;
    Clock::duration elapsed{};
};

std::string excerpt(std::string_view text) {
    constexpr std::size_t limit = 3000;
    return text.size() <= limit ? std::string(text) : std::string(text.substr(0, limit)) + "\n[...]";
}

class FaultMatrix : public ::testing::Test {
protected:
    void SetUp() override {
        auto created = TempDir::create("fault_matrix_test.");
        ASSERT_TRUE(created.has_value()) << created.error().message();
        work_.emplace(std::move(created).value());
        for (const auto* dir : {"tmp", "cwd", "bin", "records"}) {
            fs::create_directory(work_->path() / dir);
        }
        marker_ = "FAULT_MARKER=" + work_->path().filename().native();
    }

    // Nothing of a failed test may outlive it either.
    void TearDown() override {
        for (const auto& process : marked_processes()) {
            ::kill(process.pid, SIGKILL);
        }
    }

    fs::path work_path() const { return work_->path(); }
    fs::path sandbox_root() const { return work_->path() / "tmp"; }
    fs::path records() const { return work_->path() / "records"; }
    fs::path bin() const { return work_->path() / "bin"; }

    // An executable tool: the prelude, then `body` for the faulty case.
    std::string write_tool(std::string_view body) {
        const fs::path path = bin() / ("kivo" + std::to_string(++tools_));
        std::ofstream(path, std::ios::binary) << tool_prelude << body << '\n';
        fs::permissions(path, fs::perms::owner_all);
        return path.native();
    }

    // `launcher`, when given, runs the suite: its words come before the
    // suite's path and arguments.
    SuiteRun run_suite(const std::string& tool, std::vector<std::string> args, const Env& env = {},
                       std::vector<std::string> launcher = {}) {
        args.insert(args.end(), {"--color", "never"});
        // A home of its own, which no tool may change: the suite names every
        // change of its kivo paths on standard error.
        e2e::Env settings = {{"TMPDIR", sandbox_root().native()},
                             {"E2E_RECORDS", records().native()},
                             {"E2E_REAL_TOOL", KIVO_TOOL},
                             {"KIVO_BINARY", tool},
                             {marker_.substr(0, marker_.find('=')), marker_.substr(marker_.find('=') + 1)}};
        // The thread sanitizer's runtime otherwise sleeps a second at exit.
        const char* const tsan_options = std::getenv("TSAN_OPTIONS");
        settings.emplace_back("TSAN_OPTIONS",
                              std::string(tsan_options != nullptr ? tsan_options : "") + ":atexit_sleep_ms=0");
        settings.emplace_back("E2E_UNADOPTED", runner::platform::can_adopt_orphans() ? "0" : "1");
        settings.insert(settings.end(), env.begin(), env.end());
        ChildCommand command = e2e::child_command({.program = LIVE_TESTS,
                                                   .args = std::move(args),
                                                   .home = work_->path() / "home",
                                                   .env = std::move(settings),
                                                   .working_dir = work_->path() / "cwd",
                                                   // A suite that hangs is ended here, and the row fails.
                                                   .time_limit = 60s});
        if (!launcher.empty()) {
            command.args.insert(command.args.begin(), command.program);
            command.args.insert(command.args.begin(), launcher.begin() + 1, launcher.end());
            command.program = launcher.front();
        }

        const auto started = Clock::now();
        const e2e::SuiteRun output = e2e::run_child(command);
        SuiteRun run;
        run.elapsed = Clock::now() - started;
        EXPECT_FALSE(output.timed_out) << "the suite hung";
        run.exit_code = output.exit_code;
        run.signal = output.signal;
        run.out = output.out;
        run.err = output.err;
        return run;
    }

    struct Marked {
        pid_t pid;
        bool out_of_reach;  // started in a session of its own, on purpose
    };

    // Live processes whose environment carries this test's marker.
    std::vector<Marked> marked_processes() const {
        std::vector<Marked> found;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator("/proc", error)) {
            const std::string name = entry.path().filename().native();
            if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                continue;
            }
            const pid_t pid = static_cast<pid_t>(std::stol(name));
            if (pid == ::getpid()) {
                continue;
            }
            std::ifstream file(entry.path() / "environ", std::ios::binary);
            std::vector<std::string> variables;
            for (std::string variable; std::getline(file, variable, '\0');) {
                variables.push_back(std::move(variable));
            }
            if (std::find(variables.begin(), variables.end(), marker_) != variables.end()) {
                const bool out_of_reach =
                    std::find(variables.begin(), variables.end(), "E2E_OUT_OF_REACH=1") != variables.end();
                found.push_back({pid, out_of_reach});
            }
        }
        return found;
    }

    // Requires every process of the tool to be gone (a killed process takes
    // a moment to vanish), except those out of reach, which are ended here.
    void expect_no_tool_process_left() {
        const auto until = Clock::now() + 3s;
        std::vector<Marked> left;
        for (;;) {
            left = marked_processes();
            std::erase_if(left, [](const Marked& m) { return m.out_of_reach; });
            if (left.empty() || Clock::now() >= until) {
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        for (const auto& process : left) {
            ADD_FAILURE() << "tool process left behind: " << process.pid << " "
                          << file_bytes("/proc/" + std::to_string(process.pid) + "/cmdline");
        }
        for (const auto& process : marked_processes()) {
            ::kill(process.pid, SIGKILL);
        }
    }

    // Sandbox homes are ".tmp" and six letters; anything else in the
    // directory (ThreadSanitizer leaves a "tsan.rodata.<pid>" file of its own
    // behind a process ended by a signal) is not the suite's.
    void expect_no_sandbox_left() const {
        for (const auto& entry : fs::directory_iterator(sandbox_root())) {
            if (entry.path().filename().native().starts_with(".tmp")) {
                ADD_FAILURE() << "sandbox left behind: " << entry.path().filename().native();
            }
        }
    }

    // The descriptor counts noted by the tool, in order.
    std::vector<std::string> noted_descriptors() const {
        const fs::path path = records() / "fds";
        return fs::exists(path) ? runner::test_support::file_lines(path) : std::vector<std::string>{};
    }

    void clear_records() const {
        for (const auto& entry : fs::directory_iterator(records())) {
            fs::remove(entry.path());
        }
    }

private:
    std::optional<TempDir> work_;
    std::string marker_;
    int tools_ = 0;
};

// One misbehaving tool and what the faulty case must make of it: "ok", or a
// fragment of its failure report.
struct FaultRow {
    const char* what;
    const char* body;
    std::string expected;
    Env env = {};
    // The tool path is replaced: no tool runs at all, nothing is noted.
    enum class Path { Tool, Missing, NotExecutable } path = Path::Tool;
    // What the suite is started through, when not directly.
    std::vector<std::string> launcher = {};
    // A line that must be on the suite's standard error; otherwise none may
    // say that something outside the sandboxes changed.
    std::string warning = {};
};

const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD

std::vector<FaultRow> fault_rows() {
    const std::string exit_mismatch = "assertion `left == right` failed\n  left: ";
    const std::string limit_message =
        " live fork ghost-src ghost-new` was still running after 1 s, the limit set by KIVO_TEST_TOOL_TIMEOUT; its "
        "process group was ended";
    const Env one_second = {{"KIVO_TEST_TOOL_TIMEOUT", "1"}};
    return {
        {"exits at once with 0", "exit 0", exit_mismatch + "0\n right: 1"},
        {"exits at once with 1", "echo NO_CONTEXT:ghost-src >&2; exit 1", "ok"},
        {"exits at once with 2", "exit 2", exit_mismatch + "2\n right: 1"},
        {"exits at once with 255", "exit 255", exit_mismatch + "255\n right: 1"},
        {"killed by a signal", "kill -TERM $$", exit_mismatch + "-1\n right: 1"},
        {"ignores SIGTERM past the time limit", "trap '' TERM; sleep 30; exit 1", limit_message, one_second},
        {"sleeps for ever past the time limit", "exec sleep 100000", limit_message, one_second},
        {"ends within the time limit", "sleep 0.2; echo NO_CONTEXT:ghost-src >&2; exit 1", "ok", one_second},
        {"background child holds stdout", "sleep 30 & echo NO_CONTEXT:ghost-src >&2; exit 1", "ok"},
        // A process that leaves its tool's group is adopted by the suite,
        // which ends it with the run; where the system cannot adopt it, it
        // stays out of reach (E2E_UNADOPTED).
        {"child in a session of its own holds stdout",
         "E2E_OUT_OF_REACH=$E2E_UNADOPTED setsid sleep 30 & echo NO_CONTEXT:ghost-src >&2; exit 1", "ok"},
        {"daemonises into a session of its own, streams closed",
         "E2E_OUT_OF_REACH=$E2E_UNADOPTED setsid sh -c 'sleep 30 & exit 0' <&- >&- 2>&-; "
         "echo NO_CONTEXT:ghost-src >&2; exit 1",
         "ok"},
        // What a tool leaves in its home goes with the sandbox, whatever its
        // modes (as an ordinary user: root passes every permission check)
        // or its depth.
        {"leaves a read-only module cache",
         R"(mkdir -p "$HOME/cache/mod@v1" && echo m > "$HOME/cache/mod@v1/go.mod" && )"
         R"(chmod 444 "$HOME/cache/mod@v1/go.mod" && chmod 555 "$HOME/cache/mod@v1" "$HOME/cache" || exit 9; )"
         "echo NO_CONTEXT:ghost-src >&2; exit 1",
         "ok"},
        {"leaves directories of mode 000",
         R"(mkdir -p "$HOME/closed/inner" "$HOME/empty" && echo x > "$HOME/closed/inner/file" && )"
         R"(chmod 000 "$HOME/closed/inner" "$HOME/closed" "$HOME/empty" || exit 9; )"
         "echo NO_CONTEXT:ghost-src >&2; exit 1",
         "ok"},
        {"leaves a chain of directories deeper than the suite may open descriptors",
         R"SH(cd "$HOME" && mkdir -p "$(printf 'd/%.0s' $(seq 100))" || exit 9; )SH"
         "echo NO_CONTEXT:ghost-src >&2; exit 1",
         "ok",
         {},
         FaultRow::Path::Tool,
         {"sh", "-c", R"(ulimit -n 64 && exec "$@")", "sh"}},
        {"floods both streams",
         "yes out | head -c 4000000 & yes err | head -c 4000000 >&2; wait; echo NO_CONTEXT:ghost-src >&2; exit 1",
         "ok"},
        {"trickles its output",
         "for c in N O _ C O N T E X T; do printf $c >&2; sleep 0.05; done; "
         "echo :ghost-src >&2; exit 1",
         "ok"},
        {"reads stdin", "cat; cat >&2; echo NO_CONTEXT:ghost-src >&2; exit 1", "ok"},
        {"closes stdout early", "exec >&-; sleep 0.2; echo NO_CONTEXT:ghost-src >&2; exit 1", "ok"},
        {"writes invalid UTF-8", R"(printf '\377NO_CONTEXT\376' >&2; exit 1)",
         "got: " + replacement + "NO_CONTEXT" + replacement},
        // The suite's own home (run_suite's HOME) is named with the case.
        {"writes its state into the suite's own home",
         R"(mkdir -p "$E2E_RECORDS/../home/.zeb/psyches" || exit 9; echo NO_CONTEXT:ghost-src >&2; exit 1)",
         "ok",
         {},
         FaultRow::Path::Tool,
         {},
         "/home/.zeb/psyches` was created outside the sandboxes during the tool run of fork_no_context_exits_1, the "
         "only "
         "one going on\n"},
        {"tool path missing", "", "fork: No such file or directory (os error 2)", {}, FaultRow::Path::Missing},
        {"tool not executable", "", "fork: Permission denied (os error 13)", {}, FaultRow::Path::NotExecutable},
    };  // namespace
}

TEST_F(FaultMatrix, MisbehavingToolsNeitherHangTheSuiteNorLeaveAnythingBehind) {
    for (const auto& row : fault_rows()) {
        SCOPED_TRACE(row.what);
        clear_records();
        std::string tool = write_tool(row.body);
        if (row.path == FaultRow::Path::Missing) {
            tool = (bin() / "no-such-kivo").native();
        } else if (row.path == FaultRow::Path::NotExecutable) {
            fs::permissions(tool, fs::perms::owner_read | fs::perms::owner_write);
        }
        const auto run = run_suite(tool, three_cases, row.env, row.launcher);
        EXPECT_LT(run.elapsed, 15s);

        const std::string start = "test " + std::string(faulty_case) + " ... ";
        if (row.expected == "ok") {
            EXPECT_NE(run.out.find(start + "ok\n"), std::string::npos) << excerpt(run.out);
            EXPECT_EQ(run.exit_code, 0) << excerpt(run.out);
        } else {
            EXPECT_NE(run.out.find(start + "FAILED\n"), std::string::npos) << excerpt(run.out);
            EXPECT_NE(run.out.find(row.expected), std::string::npos) << excerpt(run.out);
            EXPECT_EQ(run.exit_code, 101);
        }
        if (row.warning.empty()) {
            EXPECT_EQ(run.err.find("outside the sandboxes"), std::string::npos) << excerpt(run.err);
        } else {
            EXPECT_NE(run.err.find(row.warning), std::string::npos) << excerpt(run.err);
        }
        if (row.path == FaultRow::Path::Tool) {
            const auto notes = noted_descriptors();
            ASSERT_EQ(notes.size(), 2u) << excerpt(run.out);
            EXPECT_EQ(notes[1], notes[0]) << "descriptors before and after the faulty case";
        }
        expect_no_sandbox_left();
        expect_no_tool_process_left();
    }
}

// A case run again after it failed: each try gets a sandbox of its own and
// leaves nothing behind, whatever its tool left running or in its home,
// whether a later try passes or every try fails.
TEST_F(FaultMatrix, EveryTryOfARetriedCaseLeavesNothingBehind) {
    const struct {
        const char* what;
        const char* body;
        const char* line;
        int exit_code;
    } rows[] = {
        {"a first try whose child holds the output, then a pass",
         R"(echo try >> "$E2E_RECORDS/tries"; if [ ! -e "$E2E_RECORDS/tried" ]; then )"
         R"(: > "$E2E_RECORDS/tried"; sleep 30 & echo busy >&2; exit 9; fi; echo NO_CONTEXT:ghost-src >&2; exit 1)",
         "ok (flaky: passed on try 2 of 3)\n", 0},
        // The process with its streams closed is adopted by the suite and
        // ended; where the system cannot adopt it, it stays out of reach.
        {"every try leaves a read-only tree and a process in its group",
         R"(echo try >> "$E2E_RECORDS/tries"; mkdir -p "$HOME/cache/mod" && chmod 555 "$HOME/cache/mod" "$HOME/cache" )"
         R"(|| exit 8; E2E_OUT_OF_REACH=$E2E_UNADOPTED sleep 30 <&- >&- 2>&- & exit 9)",
         "FAILED (all 3 tries)\n", 101},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        clear_records();
        const auto run = run_suite(write_tool(row.body), three_cases, {{std::string(runner::env::retries), "2"}});
        EXPECT_LT(run.elapsed, 15s);
        EXPECT_EQ(run.exit_code, row.exit_code) << excerpt(run.out);
        EXPECT_NE(run.out.find("test " + std::string(faulty_case) + " ... " + row.line), std::string::npos)
            << excerpt(run.out);
        EXPECT_EQ(file_bytes(records() / "tries"), row.exit_code == 0 ? "try\ntry\n" : "try\ntry\ntry\n");
        const auto notes = noted_descriptors();
        ASSERT_EQ(notes.size(), 2u) << excerpt(run.out);
        EXPECT_EQ(notes[1], notes[0]) << "descriptors before and after the retried case";
        expect_no_sandbox_left();
        expect_no_tool_process_left();
    }
}

// The faulty case's tool interrupts the suite itself, so that the signal
// lands while that case runs, after the first case has passed.
struct InterruptRow {
    const char* what;
    const char* body;
};

constexpr InterruptRow interrupt_rows[] = {
    {"slow case", R"(kill -"$E2E_SIGNAL" $PPID; sleep 5; echo NO_CONTEXT:ghost-src >&2; exit 1)"},
    {"hung case", R"(trap '' TERM; kill -"$E2E_SIGNAL" $PPID; while :; do sleep 1; done)"},
    {"flooding case", R"(yes out & yes err >&2 & sleep 0.2; kill -"$E2E_SIGNAL" $PPID; wait)"},
    {"case that started a daemon",
     R"(E2E_OUT_OF_REACH=$E2E_UNADOPTED setsid sh -c 'trap "" TERM; sleep 30 & exit 0' <&- >&- 2>&-; )"
     R"(kill -"$E2E_SIGNAL" $PPID; sleep 5; exit 1)"},
};

TEST_F(FaultMatrix, InterruptedSuiteEndsByTheSignalWithItsLogCompleteSoFar) {
    for (const auto& [signal, name] : {std::pair{SIGINT, "INT"}, std::pair{SIGTERM, "TERM"}}) {
        for (const auto& row : interrupt_rows) {
            SCOPED_TRACE(std::string(name) + " in a " + row.what);
            clear_records();
            const fs::path log = work_path() / "run.log";
            auto args = three_cases;
            args.insert(args.end(), {"--logfile", log.native()});
            const auto run = run_suite(write_tool(row.body), args, {{"E2E_SIGNAL", name}});
            EXPECT_LT(run.elapsed, 15s);
            EXPECT_EQ(run.signal, signal) << excerpt(run.out) << run.err;
            EXPECT_EQ(run.exit_code, std::nullopt);
            // The first case's result, and nothing after it: no result of the
            // interrupted case, no further case, no summary.
            EXPECT_EQ(file_bytes(log), "ok fork_invalid_src_id_rejected\n");
            EXPECT_EQ(run.out,
                      "warning: `--logfile` is deprecated\nrunning 3 tests\n"
                      "test fork_invalid_src_id_rejected ... ok\ntest fork_no_context_exits_1 ... ");
            expect_no_sandbox_left();
            expect_no_tool_process_left();
        }
    }
}

TEST_F(FaultMatrix, InterruptOfAParallelRunKeepsEveryDeliveredResult) {
    // One case waits for ever; every other runs the real tool.
    const fs::path wrapper = bin() / "parallel-kivo";
    std::ofstream(wrapper, std::ios::binary)
        << "#!/bin/sh\nif [ \"$2\" = list-psyches ]; then kill -\"$E2E_SIGNAL\" $PPID; exec sleep 100000; fi\n"
           "exec \"$E2E_REAL_TOOL\" \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    for (const auto& [signal, name] : {std::pair{SIGINT, "INT"}, std::pair{SIGTERM, "TERM"}}) {
        SCOPED_TRACE(name);
        const fs::path log = work_path() / "parallel.log";
        const auto run =
            run_suite(wrapper.native(), {"--test-threads", "4", "--logfile", log.native()}, {{"E2E_SIGNAL", name}});
        EXPECT_EQ(run.signal, signal) << excerpt(run.out) << run.err;
        EXPECT_EQ(run.out.find("test result:"), std::string::npos) << excerpt(run.out);
        EXPECT_EQ(run.out.find("golden_list_psyches_empty ... "), std::string::npos) << excerpt(run.out);
        // Every result in the report is in the log, as a whole line, and
        // nothing else is.
        std::vector<std::string> reported;
        std::istringstream lines(run.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("test ") && line.ends_with(" ... ok")) {
                reported.push_back("ok " + line.substr(5, line.size() - 5 - 7));
            }
        }
        auto logged = runner::test_support::file_lines(log);
        std::sort(reported.begin(), reported.end());
        std::sort(logged.begin(), logged.end());
        EXPECT_EQ(logged, reported);
        EXPECT_TRUE(file_bytes(log).empty() || file_bytes(log).ends_with("\n"));
        expect_no_sandbox_left();
        expect_no_tool_process_left();
    }
}

// Every tool of these ignores SIGTERM, so that only SIGKILL ends it.
constexpr const char* stubborn_tool = "#!/bin/sh\ntrap '' TERM\nsleep 30\n";

// As a CI job limit does it: coreutils' timeout sends SIGTERM to the suite
// and at once again to its whole process group, and SIGKILL a second later.
// The two SIGTERMs are one request: the tools are ended (by SIGKILL after
// the grace) and every sandbox goes before the suite ends by the signal,
// well within that second.
TEST_F(FaultMatrix, TimeoutOfAParallelRunWithStubbornToolsLeavesNothing) {
    const fs::path tool = bin() / "stubborn-kivo";
    std::ofstream(tool, std::ios::binary) << stubborn_tool;
    fs::permissions(tool, fs::perms::owner_all);
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto run = run_suite(tool.native(), {"--test-threads", "4"}, {}, {"timeout", "-k", "1", "2"});
        EXPECT_EQ(run.exit_code, 124) << "timeout's own status for a command that ended by its SIGTERM\n" << run.err;
        EXPECT_LT(run.elapsed, 8s);
        EXPECT_TRUE(run.out.starts_with("\nrunning 14 tests\n")) << excerpt(run.out);
        EXPECT_EQ(run.out.find("test result:"), std::string::npos) << excerpt(run.out);
        expect_no_sandbox_left();
        expect_no_tool_process_left();
    }
}

// Two stop signals: the same one twice 50 ms apart (a double key press),
// or a different one later; either way the cleanup runs to its end and the
// suite ends by the first. A later, different signal kills the tools at
// once instead of after their grace.
TEST_F(FaultMatrix, SecondInterruptNeverSkipsTheCleanup) {
    struct Row {
        const char* what;
        const char* second;
        const char* pause;
    };
    for (const auto& row : {Row{"SIGINT twice 50 ms apart", "INT", "0.05"}, Row{"then SIGTERM", "TERM", "0.15"}}) {
        SCOPED_TRACE(row.what);
        clear_records();
        const std::string body =
            std::string("trap '' TERM; date +%s%N > \"$E2E_RECORDS/first\"; kill -INT $PPID; sleep ") + row.pause +
            "; kill -" + row.second + " $PPID; sleep 30";
        const auto run = run_suite(write_tool(body), three_cases);
        const auto ended = std::chrono::system_clock::now();
        EXPECT_EQ(run.signal, SIGINT) << excerpt(run.out) << run.err;
        EXPECT_LT(run.elapsed, 15s);
        expect_no_sandbox_left();
        expect_no_tool_process_left();
        if (std::string_view(row.second) == "TERM") {
            // The tool ignores SIGTERM: only the hurry's SIGKILL ends it
            // before the grace that the first request gives.
            const auto first =
                std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::nanoseconds(std::stoll(file_bytes(records() / "first")))));
            EXPECT_LT(ended - first, runner::platform::kill_grace);
        }
    }
}

// The suite's standard output or log file blocks for ever: a pipe or a FIFO
// whose reader never reads. One SIGTERM still ends the suite by it within
// a few seconds, with its tools ended and its sandboxes gone. The launcher
// (a shell) holds the FIFO open and reports how the suite ended and how
// long it took after the signal.
TEST_F(FaultMatrix, StopSignalEndsTheSuiteWhileItsOutputIsStuck) {
    const fs::path tool = bin() / "stuck-kivo";
    // The case that fails writes 256 KiB into its report; the rest hang.
    std::ofstream(tool, std::ios::binary)
        << "#!/bin/sh\ntrap '' TERM\nif [ \"$3\" = ghost-src ]; then head -c 262144 /dev/zero | tr '\\0' x >&2; "
           "exit 1; fi\nsleep 30\n";
    fs::permissions(tool, fs::perms::owner_all);
    constexpr const char* launcher_script = R"SH(
fifo="$E2E_RECORDS/fifo"
rm -f "$fifo"; mkfifo "$fifo"
case "$E2E_STUCK" in
  stdout) exec 3<>"$fifo"; out="$fifo"; log= ;;
  full) exec 3<>"$fifo"; head -c 65536 /dev/zero >&3; out="$fifo"; log= ;;
  logfile) out="$E2E_RECORDS/out"; log="$fifo" ;;
esac
if [ -n "$log" ]; then "$@" --logfile "$log" >"$out" 2>"$E2E_RECORDS/err" & else "$@" >"$out" 2>"$E2E_RECORDS/err" & fi
suite=$!
sleep 1
sent=$(date +%s%N)
kill -TERM $suite
wait $suite
status=$?
echo "status $status after $(( ($(date +%s%N) - sent) / 1000000 )) ms"
)SH";
    const Env unstable = {{std::string(runner::env::allow_unstable), "1"}};
    struct Row {
        const char* stuck;
        std::vector<std::string> args;
    };
    const std::vector<Row> rows = {
        {"stdout", {"--test-threads", "4"}},
        {"stdout", {"-Z", "unstable-options", "--format", "json", "--test-threads", "4"}},
        {"full", {"--test-threads", "4"}},
        {"logfile", {"--test-threads", "4"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.stuck) + " " + row.args[1]);
        Env env = unstable;
        env.emplace_back("E2E_STUCK", row.stuck);
        const auto run = run_suite(tool.native(), row.args, env, {"sh", "-c", launcher_script, "sh"});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const std::string prefix = "status 143 after ";
        ASSERT_TRUE(run.out.starts_with(prefix)) << "not ended by SIGTERM: " << run.out;
        const long milliseconds = std::stol(run.out.substr(prefix.size()));
        EXPECT_LT(milliseconds, 5000) << run.out;
        expect_no_sandbox_left();
        expect_no_tool_process_left();
    }
}

// Killed outright, the suite can clean nothing up, but its tools die with
// it: each has the parent-death signal (Linux). The sandboxes stay.
TEST_F(FaultMatrix, ToolsDieWithASuiteKilledOutright) {
    if (!runner::platform::can_adopt_orphans()) GTEST_SKIP() << "no parent-death signal on this system";
    const fs::path tool = bin() / "lasting-kivo";
    std::ofstream(tool, std::ios::binary) << "#!/bin/sh\ntrap '' TERM\nexec sleep 30\n";
    fs::permissions(tool, fs::perms::owner_all);
    constexpr const char* launcher_script = R"SH(
"$@" >"$E2E_RECORDS/out" 2>&1 &
suite=$!
sleep 0.5
kill -KILL $suite
wait $suite
echo "status $?"
)SH";
    const auto run = run_suite(tool.native(), {"--test-threads", "4"}, {}, {"sh", "-c", launcher_script, "sh"});
    EXPECT_EQ(run.out, "status 137\n") << run.err;
    expect_no_tool_process_left();
}

// With few descriptors to open, cases fail (their tools cannot even be
// started), but every sandbox still goes. The suite keeps about a dozen
// descriptors of its own (the plain POSIX layer's wake-ups are pipes, two
// descriptors where Linux has one): below that a removal may find none at
// all, and can only say what it left.
TEST_F(FaultMatrix, FewDescriptorsFailCasesButLeaveNoSandbox) {
#if defined(__SANITIZE_ADDRESS__)
    // The address-sanitized build carries UndefinedBehaviorSanitizer too,
    // whose check of an object's dynamic type opens a pipe to learn whether
    // the object's memory can be read: with no descriptor to spare it
    // reports sound objects as invalid and ends the suite with 1.
    GTEST_SKIP() << "the sanitizer's type check needs descriptors of its own";
#endif
    const fs::path tool = bin() / "plain-kivo";
    std::ofstream(tool, std::ios::binary) << "#!/bin/sh\nexec \"$E2E_REAL_TOOL\" \"$@\"\n";
    fs::permissions(tool, fs::perms::owner_all);
    for (const char* limit : {"16", "20", "30"}) {
        SCOPED_TRACE(std::string("RLIMIT_NOFILE ") + limit);
        const auto run = run_suite(tool.native(), {"--test-threads", "14"}, {{"E2E_NOFILE", limit}},
                                   {"sh", "-c", R"(ulimit -n "$E2E_NOFILE" && exec "$@")", "sh"});
        EXPECT_TRUE(run.exit_code == 0 || run.exit_code == 101) << excerpt(run.out) << run.err;
        EXPECT_EQ(run.out.find("a result holding an error: Too many open files"), std::string::npos)
            << "a failure that does not say what failed\n"
            << excerpt(run.out);
        expect_no_sandbox_left();
        expect_no_tool_process_left();
    }
}

TEST_F(FaultMatrix, FailFastEndsTheSlowCaseInFlight) {
    const fs::path wrapper = bin() / "fail-fast-kivo";
    std::ofstream(wrapper, std::ios::binary) << "#!/bin/sh\ncase \"$3\" in\n"
                                                "  ghost-src) sleep 0.3; exit 0 ;;\n"
                                                "  *) exec sleep 100000 ;;\nesac\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    const auto run = run_suite(wrapper.native(),
                               {"-Z", "unstable-options", "--fail-fast", "--test-threads", "2", "--exact",
                                "fork_invalid_src_id_rejected", "fork_no_context_exits_1"},
                               {{std::string(runner::env::allow_unstable), "1"}});
    EXPECT_EQ(run.exit_code, 101) << run.err;
    EXPECT_LT(run.elapsed, 15s);
    EXPECT_TRUE(run.out.starts_with("\nrunning 2 tests\ntest fork_no_context_exits_1 ... FAILED\n\nfailures:\n"))
        << excerpt(run.out);
    EXPECT_NE(run.out.find("\nfailures:\n    fork_no_context_exits_1\n\ntest result: FAILED. 0 passed; 1 failed; 0 "
                           "ignored; 0 measured; 12 filtered out; finished in "),
              std::string::npos)
        << excerpt(run.out);
    EXPECT_EQ(run.out.find("fork_invalid_src_id_rejected"), std::string::npos) << excerpt(run.out);
    expect_no_sandbox_left();
    expect_no_tool_process_left();
}

// A relative TMPDIR names a directory from where the suite starts; the
// tool, which starts in the sandbox or below it, must still be given a home
// that it finds.
TEST_F(FaultMatrix, RelativeTmpdirStillGivesEveryCaseAHomeItFinds) {
    const fs::path wrapper = bin() / "home-checking-kivo";
    std::ofstream(wrapper, std::ios::binary)
        << "#!/bin/sh\n"
           "case \"$HOME\" in /*) ;; *) echo \"HOME is not absolute: $HOME\" >&2; exit 99 ;; esac\n"
           "[ -f \"$HOME/.claude/settings.json\" ] || { echo \"HOME not found from $PWD: $HOME\" >&2; exit 99; }\n"
           "exec \"$E2E_REAL_TOOL\" \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    // The suite starts in cwd/, beside tmp/.
    const auto run = run_suite(wrapper.native(), {"--test-threads", "2"}, {{"TMPDIR", "../tmp"}});
    EXPECT_EQ(run.exit_code, 0) << excerpt(run.out) << run.err;
    EXPECT_NE(run.out.find("\ntest result: ok. "), std::string::npos) << excerpt(run.out);
    EXPECT_NE(run.out.find(" passed; 0 failed; 0 ignored; 0 measured; 0 filtered out;"), std::string::npos)
        << excerpt(run.out);
    expect_no_sandbox_left();
    expect_no_tool_process_left();
    EXPECT_TRUE(fs::is_empty(work_path() / "cwd"));
}

}  // namespace
