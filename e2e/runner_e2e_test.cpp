// The runner end to end: the demonstration suite runs under various command
// lines, and its whole standard output is compared with the expected reports
// in e2e/expected/, after masking what varies from run to run (durations and
// thread numbers).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "e2e/suite_run.hpp"
#include "runner/platform/process.hpp"
#include "runner/platform/temp_dir.hpp"
#include "runner/testing/call_place.hpp"
#include "runner/testing/files.hpp"
#include "runner/testing/mask.hpp"
#include "runner/text/escape.hpp"

namespace {

namespace fs = std::filesystem;

const std::string backtrace_note =
    "note: run with `KIVO_TEST_BACKTRACE=1` environment variable to display a backtrace\n";

using e2e::Env;

using DemoRun = e2e::SuiteRun;

// A home of its own for every run, made once.
const std::filesystem::path& scratch_home() {
    static const runner::platform::TempDir home = runner::platform::TempDir::create("runner_e2e_home.").value();
    return home.path();
}

DemoRun run_program(const std::string& program, std::vector<std::string> args, Env env = {}) {
    return e2e::run_suite({.program = program, .args = std::move(args), .home = scratch_home(), .env = std::move(env)});
}

DemoRun run_demo(std::vector<std::string> args, Env env = {}) {
    return run_program(DEMO_SUITE, std::move(args), std::move(env));
}

const Env unstable = {{"KIVO_TEST_ALLOW_UNSTABLE", "1"}};

using runner::test_support::file_bytes;

// An expected report, whose failures stand where g++ places the demo suite's
// checks, with the places this build's compiler gives them.
std::string expected(std::string_view name) {
    static const std::vector<std::string> demo_lines =
        runner::test_support::file_lines(fs::path(E2E_DIR) / "demo_suite.cpp");
    return runner::test_support::with_reported_call_places(file_bytes(fs::path(E2E_DIR) / "expected" / name),
                                                           "e2e/demo_suite.cpp", demo_lines);
}

std::string mask(const std::string& text) {
    return runner::test_support::mask_thread_ids(runner::test_support::mask_console_times(text));
}

// A report of several workers in the order of one: results arrive in any
// order, and so does the first failure report, which alone carries the note
// about backtraces (it may be in a passed test's hidden output). Sorts the
// result lines and the output blocks of the failures section by name and
// removes the note.
std::string in_canonical_order(std::string text) {
    const auto note_at = text.find(backtrace_note);
    if (note_at != std::string::npos) {
        text.erase(note_at, backtrace_note.size());
        EXPECT_EQ(text.find(backtrace_note), std::string::npos) << "the note must follow one report only";
    }

    // Result lines: from the run-start line to the first empty line.
    const auto results_begin = text.find('\n', text.find("\nrunning ") + 1) + 1;
    const auto results_end = text.find("\n\n", results_begin) + 1;
    std::vector<std::string> lines;
    for (std::size_t at = results_begin; at < results_end;) {
        const auto end = text.find('\n', at) + 1;
        lines.push_back(text.substr(at, end - at));
        at = end;
    }
    std::sort(lines.begin(), lines.end());
    std::string sorted_lines;
    for (const auto& line : lines) {
        sorted_lines += line;
    }
    text.replace(results_begin, results_end - results_begin, sorted_lines);

    // Output blocks: between "failures:" and its repetition.
    const std::string title = "\nfailures:\n";
    const auto first_title = text.find(title);
    if (first_title == std::string::npos) {
        return text;
    }
    const auto blocks_begin = first_title + title.size() + 1;
    const auto blocks_end = text.find(title, blocks_begin);
    const std::string region = text.substr(blocks_begin, blocks_end - blocks_begin);
    // Each block starts with its "---- <name> stdout ----" line.
    static const std::regex header("^---- [^ ]+ stdout ----$");
    std::vector<std::string> blocks;
    for (std::size_t at = 0; at < region.size();) {
        const auto end = std::min(region.find('\n', at), region.size() - 1) + 1;
        const std::string line = region.substr(at, end - at);
        if (blocks.empty() || std::regex_search(line.substr(0, line.size() - 1), header)) {
            blocks.emplace_back();
        }
        blocks.back() += line;
        at = end;
    }
    std::sort(blocks.begin(), blocks.end());
    std::string sorted_blocks;
    for (const auto& block : blocks) {
        sorted_blocks += block;
    }
    text.replace(blocks_begin, blocks_end - blocks_begin, sorted_blocks);
    return text;
}

struct ReportCase {
    const char* label;
    std::vector<std::string> args;
    Env env;
    const char* expected_file;
    int exit_code;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.label; }

class WholeReport : public testing::TestWithParam<ReportCase> {};

TEST_P(WholeReport, MatchesTheExpectedOutputExactly) {
    const ReportCase& c = GetParam();
    const DemoRun run = run_demo(c.args, c.env);
    EXPECT_EQ(mask(run.out), expected(c.expected_file));
    EXPECT_EQ(run.exit_code, c.exit_code);
    // With capture on, everything the tests print is in the report.
    EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Demo, WholeReport,
    testing::Values(
        ReportCase{"one_worker", {"--test-threads", "1"}, {}, "one_worker.stdout", 101},
        ReportCase{"terse_one_worker", {"-q", "--test-threads", "1"}, {}, "terse_one_worker.stdout", 101},
        ReportCase{"filter", {"--test-threads", "1", "should_panic"}, {}, "filter_should_panic.stdout", 101},
        ReportCase{"list", {"--list"}, {}, "list.stdout", 0},
        ReportCase{"exact", {"--exact", "passes"}, {}, "exact.stdout", 0},
        ReportCase{
            "show_output", {"--show-output", "--test-threads", "1", "prints", "passes"}, {}, "show_output.stdout", 101},
        ReportCase{
            "ensure_time",
            {"-Z", "unstable-options", "--ensure-time", "--test-threads", "1", "--exact", "passes", "slow_integration"},
            unstable,
            "ensure_time.stdout",
            101},
        ReportCase{"report_time",
                   {"-Zunstable-options", "--report-time", "--test-threads=1", "--exact", "passes", "slow_integration"},
                   unstable,
                   "report_time.stdout",
                   0},
        ReportCase{"shuffle_seed",
                   {"-Z", "unstable-options", "--shuffle-seed", "7", "--test-threads", "1", "--skip", "slow"},
                   unstable,
                   "shuffle_seed.stdout",
                   101}),
    [](const testing::TestParamInfo<ReportCase>& row) { return row.param.label; });

TEST(Report, SeveralWorkersGiveTheSameResultsInAnyOrder) {
    const DemoRun run = run_demo({});
    EXPECT_EQ(in_canonical_order(mask(run.out)), in_canonical_order(expected("one_worker.stdout")));
    EXPECT_EQ(run.exit_code, 101);
    EXPECT_EQ(run.err, "");
}

TEST(Report, SeveralWorkersFromTheEnvironmentSetting) {
    const DemoRun run = run_demo({"--skip", "slow"}, {{"KIVO_TEST_THREADS", "3"}});
    EXPECT_NE(run.out.find("\nrunning 13 tests\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("; 1 filtered out; "), std::string::npos) << run.out;
    EXPECT_EQ(run.exit_code, 101);
}

// The slow test is still running when the failure stops the run; its
// result is never reported, but the process waits for it to unwind.
TEST(Report, FailFastWaitsForTheRunningTestWithoutReportingIt) {
    Env env = unstable;
    // The thread sanitizer's runtime otherwise sleeps a second at exit.
    const char* const tsan_options = std::getenv("TSAN_OPTIONS");
    env.emplace_back("TSAN_OPTIONS", std::string(tsan_options != nullptr ? tsan_options : "") + ":atexit_sleep_ms=0");
    const auto started = std::chrono::steady_clock::now();
    const DemoRun run = run_demo({"-Z", "unstable-options", "--fail-fast", "--test-threads", "2", "--exact",
                                  "check_eq_fails", "slow_integration"},
                                 env);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(mask(run.out), expected("fail_fast.stdout"));
    EXPECT_EQ(run.exit_code, 101);
    EXPECT_EQ(run.err, "");
    EXPECT_GE(elapsed, std::chrono::milliseconds(1100));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(LogFile, HoldsOneLinePerResultAfterTheWarningOnStdout) {
    const auto dir = runner::platform::TempDir::create("runner_e2e.").value();
    const auto log = dir.path() / "demo.log";
    const DemoRun run = run_demo({"--logfile", log.string(), "--test-threads", "1", "should_panic"});
    EXPECT_EQ(mask(run.out), expected("logfile.stdout"));
    EXPECT_EQ(file_bytes(log), expected("logfile.log"));
    EXPECT_EQ(run.exit_code, 101);
    EXPECT_EQ(run.err, "");
}

TEST(LogFile, ListsTheSelectionInListMode) {
    const auto dir = runner::platform::TempDir::create("runner_e2e.").value();
    const auto log = dir.path() / "list.log";
    const DemoRun run = run_demo({"--list", "--logfile", log.string(), "ignored"});
    EXPECT_EQ(run.out,
              "warning: `--logfile` is deprecated"
              "ignored_with_message: test\nignored_without_message: test\n\n2 tests, 0 benchmarks\n");
    EXPECT_EQ(file_bytes(log), "test ignored_with_message\ntest ignored_without_message\n");
    EXPECT_EQ(run.exit_code, 0);
}

TEST(LogFile, InAMissingDirectoryStopsBeforeAnyTest) {
    const auto dir = runner::platform::TempDir::create("runner_e2e.").value();
    const auto log = dir.path() / "missing" / "demo.log";
    const DemoRun run = run_demo({"--logfile", log.string()});
    EXPECT_EQ(run.out, "warning: `--logfile` is deprecated");
    EXPECT_EQ(run.err, "error: io error when listing tests: No such file or directory (os error 2)\n");
    EXPECT_EQ(run.exit_code, 101);
}

TEST(BadInput, CommandLineErrorGoesToStderrAlone) {
    const DemoRun run = run_demo({"--test-threads", "1", "--bogus"});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "error: Unrecognized option: 'bogus'\n");
    EXPECT_EQ(run.exit_code, 101);
}

TEST(BadInput, HelpGoesToStdoutAndRunsNothing) {
    const DemoRun run = run_demo({"--help"});
    EXPECT_EQ(run.out.rfind(std::string("Usage: ") + DEMO_SUITE + " [OPTIONS] [FILTERS...]\n", 0), 0u) << run.out;
    EXPECT_EQ(run.out.find("\nrunning "), std::string::npos);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_code, 0);
}

// A filter that matches no test is named on standard error; the report and
// the exit status stay those of the run that took place.
TEST(BadInput, FiltersThatMatchNothingAreNamedOnStderr) {
    const struct {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"nosuchtest"}, "warning: no test matched the filter `nosuchtest`\n"},
        {{"--list", "passes", "nosuch", "typo"}, "warning: no test matched the filters `nosuch`, `typo`\n"},
        {{"--exact", "passes", "pass"}, "warning: no test matched the filter `pass`\n"},
        {{"passes", "prints_and"}, ""},
    };
    for (const auto& c : cases) {
        const DemoRun run = run_demo(c.args);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.exit_code, 0);
    }
    EXPECT_NE(run_demo({"nosuchtest"}).out.find("0 passed; 0 failed; 0 ignored; 0 measured; 14 filtered out"),
              std::string::npos);
}

// Tens of thousands of filters, say from a generated command line, cost time
// in proportion to their number: each is named once, in order, at once.
TEST(BadInput, ManyFiltersThatMatchNothingAreNamedQuickly) {
    constexpr int count = 64'000;
    std::vector<std::string> args;
    std::string expected = "warning: no test matched the filters ";
    for (int i = 0; i < count; ++i) {
        const std::string filter = "nosuch" + std::to_string(i);
        args.push_back(filter);
        expected += (i == 0 ? "`" : ", `") + filter + '`';
        // Repeats, and a filter that matches, are not named.
        if (i % 1000 == 0) args.insert(args.end(), {"nosuch0", "passes", filter});
    }
    expected += '\n';
    const auto started = std::chrono::steady_clock::now();
    const DemoRun run = run_demo(args);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, expected);
    EXPECT_NE(run.out.find("2 passed; 0 failed;"), std::string::npos) << run.out;
    EXPECT_LT(elapsed, std::chrono::seconds(2));
    std::cout << "[          ] " << count << " unmatched filters took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms\n";
}

// A malformed setting is reported like a failure of the main thread.
void expect_fatal_setting(const DemoRun& run, const std::string& message) {
    EXPECT_EQ(run.out, "");
    const std::regex report("\nthread 'main' \\([0-9]+\\) panicked at runner/runner\\.cpp:[0-9]+:[0-9]+:\n");
    EXPECT_TRUE(std::regex_search(run.err, report)) << run.err;
    EXPECT_TRUE(run.err.ends_with(":\n" + message + "\n" + backtrace_note)) << run.err;
    EXPECT_EQ(run.exit_code, 101);
}

TEST(BadInput, MalformedWorkerCountSettingIsFatal) {
    expect_fatal_setting(run_demo({}, {{"KIVO_TEST_THREADS", "abc"}}),
                         "KIVO_TEST_THREADS is `abc`, should be a positive integer.");
}

TEST(BadInput, WorkerCountSettingIsNotReadWithTestThreadsOrList) {
    const DemoRun run = run_demo({"--test-threads", "2", "--exact", "passes"}, {{"KIVO_TEST_THREADS", "abc"}});
    EXPECT_EQ(mask(run.out), expected("exact.stdout"));
    EXPECT_EQ(run.exit_code, 0);
    const DemoRun list = run_demo({"--list"}, {{"KIVO_TEST_THREADS", "0"}});
    EXPECT_EQ(list.out, expected("list.stdout"));
    EXPECT_EQ(list.exit_code, 0);
}

TEST(BadInput, MalformedShuffleSeedSettingIsFatal) {
    Env env = unstable;
    env.emplace_back("KIVO_TEST_SHUFFLE_SEED", "xyz");
    expect_fatal_setting(run_demo({"-Z", "unstable-options"}, env),
                         "KIVO_TEST_SHUFFLE_SEED is `xyz`, should be a number.");
}

// Colour of a real run, with standard output on a pseudo-terminal (made by
// script(1)) or a pipe, under the --color choice and the NO_COLOR and
// CLICOLOR_FORCE conventions. The green "ok" of the passing test tells.
struct ColourRunCase {
    const char* what;
    bool on_terminal;
    std::vector<std::string> args;
    Env env;
    bool coloured;
};

void PrintTo(const ColourRunCase& c, std::ostream* os) { *os << c.what; }

class ColourRunTest : public testing::TestWithParam<ColourRunCase> {};

TEST_P(ColourRunTest, ColoursExactlyWhenAsked) {
    const ColourRunCase& c = GetParam();
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--exact", "passes"});
    DemoRun run;
    if (c.on_terminal) {
        std::string command = runner::shell_quoted(DEMO_SUITE);
        for (const std::string& arg : args) command += " " + runner::shell_quoted(arg);
        // script's own copy of the session goes to a file in the scratch home.
        run = run_program("script", {"-qec", command, (scratch_home() / "typescript").string()}, c.env);
    } else {
        run = run_demo(args, c.env);
    }
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("test passes ... "), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("\x1b[32mok\x1b(B\x1b[m") != std::string::npos, c.coloured) << run.out;
    EXPECT_EQ(run.out.find('\x1b') != std::string::npos, c.coloured) << run.out;
}

const Env xterm = {{"TERM", "xterm-256color"}};

Env xterm_with(std::string name, std::string value) {
    Env env = xterm;
    env.emplace_back(std::move(name), std::move(value));
    return env;
}

const ColourRunCase colour_run_cases[] = {
    {"terminal, auto", true, {}, xterm, true},
    {"terminal, NO_COLOR", true, {}, xterm_with("NO_COLOR", "1"), false},
    {"terminal, NO_COLOR empty", true, {}, xterm_with("NO_COLOR", ""), true},
    {"terminal, NO_COLOR, always", true, {"--color", "always"}, xterm_with("NO_COLOR", "1"), true},
    {"terminal, CLICOLOR_FORCE, never", true, {"--color", "never"}, xterm_with("CLICOLOR_FORCE", "1"), false},
    {"pipe, auto", false, {}, xterm, false},
    {"pipe, CLICOLOR_FORCE", false, {}, xterm_with("CLICOLOR_FORCE", "1"), true},
    {"pipe, CLICOLOR_FORCE of 0", false, {}, xterm_with("CLICOLOR_FORCE", "0"), false},
    {"pipe, CLICOLOR_FORCE and NO_COLOR",
     false,
     {},
     {{"TERM", "xterm-256color"}, {"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}},
     false},
    {"pipe, CLICOLOR_FORCE without a description", false, {}, {{"CLICOLOR_FORCE", "1"}}, false},
    {"pipe, always", false, {"--color", "always"}, xterm, true},
};

INSTANTIATE_TEST_SUITE_P(Table, ColourRunTest, testing::ValuesIn(colour_run_cases));

// The report cannot be written: a full device, or a pipe whose reader has
// gone. Every format must notice the failed write, also one that only shows
// when the stream's buffer is flushed, and end with its own message; a
// closed pipe must not kill the runner by SIGPIPE. The shell prints the
// runner's exit status on its own standard output. The slow test keeps the
// runner busy until the pipe's reader has surely gone.
struct UnwritableCase {
    std::string format;
    const char* sink;
    std::string_view script;
    std::string_view error;
};

void PrintTo(const UnwritableCase& c, std::ostream* os) { *os << c.format << " into " << c.sink; }

constexpr std::string_view into_full_device = R"(exec 3>&1; { "$0" "$@" >/dev/full 3>&-; echo "status $?" >&3; })";
constexpr std::string_view into_closed_pipe = R"(exec 3>&1; { "$0" "$@" 3>&-; echo "status $?" >&3; } | true)";
constexpr std::string_view no_space = "No space left on device (os error 28)";
constexpr std::string_view broken_pipe = "Broken pipe (os error 32)";

class UnwritableReportTest : public testing::TestWithParam<UnwritableCase> {};

TEST_P(UnwritableReportTest, EndsWithAnIoError) {
    const UnwritableCase& c = GetParam();
    const DemoRun run = run_program(
        "sh",
        {"-c", std::string(c.script), DEMO_SUITE, "-Z", "unstable-options", "--format", c.format, "slow", "passes"},
        unstable);
    EXPECT_EQ(run.out, "status 101\n");
    EXPECT_EQ(run.err, "error: io error when listing tests: " + std::string(c.error) + "\n");
}

const UnwritableCase unwritable_cases[] = {
    {"pretty", "a full device", into_full_device, no_space},
    {"terse", "a full device", into_full_device, no_space},
    {"json", "a full device", into_full_device, no_space},
    {"junit", "a full device", into_full_device, no_space},
    {"pretty", "a closed pipe", into_closed_pipe, broken_pipe},
    {"terse", "a closed pipe", into_closed_pipe, broken_pipe},
    {"json", "a closed pipe", into_closed_pipe, broken_pipe},
    {"junit", "a closed pipe", into_closed_pipe, broken_pipe},
};

INSTANTIATE_TEST_SUITE_P(Table, UnwritableReportTest, testing::ValuesIn(unwritable_cases));

}  // namespace
