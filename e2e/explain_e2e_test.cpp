// Failures that explain themselves: with KIVO_TEST_EXPLAIN on, a failing
// case's report is followed by notes on how its tool ran; with it off, the
// report is byte for byte what it always was, and one line on standard error
// says the setting exists. A tool that cannot run is named in a warning at
// start. The README's example failures are runs of this suite.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/core/settings.hpp"
#include "runner/platform/process.hpp"
#include "runner/platform/temp_dir.hpp"
#include "runner/run/engine.hpp"
#include "runner/testing/call_place.hpp"
#include "runner/testing/files.hpp"
#include "runner/testing/mask.hpp"

namespace {

namespace fs = std::filesystem;
using runner::platform::ChildCommand;
using runner::test_support::file_bytes;
using Env = std::vector<std::pair<std::string, std::string>>;

const std::string hint =
    "note: set KIVO_TEST_EXPLAIN=1 to show what the tool printed and how it ended, for each failure\n";

struct SuiteRun {
    std::optional<std::int32_t> exit_code;
    std::string out;  // thread ids, times and sandbox names masked
    std::string err;
};

// Replaces every `from` in `text` with `to`.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string mask(const std::string& text) {
    static const std::regex sandbox(R"(\.tmp[A-Za-z0-9]{6})");
    return std::regex_replace(runner::test_support::mask_console_times(runner::test_support::mask_thread_ids(text)),
                              sandbox, ".tmpXXXXXX");
}

class Explain : public testing::Test {
protected:
    void SetUp() override {
        auto created = runner::platform::TempDir::create("explain_e2e.");
        ASSERT_TRUE(created.has_value()) << created.error().message();
        work_.emplace(std::move(created).value());
        for (const char* dir : {"tmp", "cwd", "bin", "outputs"}) fs::create_directory(path(dir));
    }

    fs::path path(std::string_view name) const { return work_->path() / name; }

    std::string write_tool(std::string_view name, std::string_view body) const {
        const fs::path tool = path("bin") / name;
        std::ofstream(tool) << "#!/bin/sh\n" << body << '\n';
        fs::permissions(tool, fs::perms::owner_all);
        return tool.native();
    }

    // One case of the live suite with one worker, in a working directory of
    // its own, with `env` over an environment cleared of the runner's
    // settings; the work directory's paths in its output stand as the
    // README writes them: /tmp, /home/me, /home/me/bin.
    SuiteRun run_case(std::string_view test, const std::string& tool, const Env& env = {}) const {
        ChildCommand command;
        command.program = LIVE_TESTS;
        command.args = {"--exact", std::string(test), "--test-threads", "1", "--color", "never"};
        const auto remove_unless_set = [&](std::string_view name) {
            if (std::none_of(env.begin(), env.end(), [&](const auto& e) { return e.first == name; })) {
                command.env_remove.emplace_back(name);
            }
        };
        for (const auto name : runner::env::all) remove_unless_set(name);
        for (const auto name : runner::env::engine_all) remove_unless_set(name);
        command.env = {{"TMPDIR", path("tmp").native()}, {"KIVO_BINARY", tool}};
        command.env.insert(command.env.end(), env.begin(), env.end());
        command.working_dir = path("cwd");
        const auto result = runner::platform::run_to_completion(command);
        if (!result) {
            ADD_FAILURE() << "cannot run " << LIVE_TESTS << ": " << result.error().message();
            return {};
        }
        const auto as_readme = [&](std::string text) {
            text = replace_all(std::move(text), path("bin").native(), "/home/me/bin");
            text = replace_all(std::move(text), path("cwd").native(), "/home/me");
            return replace_all(std::move(text), path("tmp").native(), "/tmp");
        };
        return {result->exit_code, mask(as_readme(std::string(result->out.begin(), result->out.end()))),
                as_readme(std::string(result->err.begin(), result->err.end()))};
    }

private:
    std::optional<runner::platform::TempDir> work_;
};

// One faulty stand-in and what the notes of its failure must say.
struct Fault {
    const char* what;
    const char* test;
    const char* tool;           // shell script body; empty: no such file
    std::string notes;          // exactly, in the masked and README-pathed output
    const char* warning = "";  // on standard error, before the report
};

// The command line of a case's run in its sandbox, as the notes give it.
std::string ran_as(std::string_view dir, std::string_view tool, std::string_view args) {
    return "cd '" + std::string(dir) +
           "' && HOME='/tmp/.tmpXXXXXX' USERPROFILE='/tmp/.tmpXXXXXX' ZEB_HOME='/tmp/.tmpXXXXXX/.zeb' '" +
           std::string(tool) + "' 'live' " + std::string(args);
}

std::vector<Fault> faults() {
    const std::string kivo = "/home/me/bin/kivo";
    return {
        {"an extra output line", "golden_list_empty", R"(echo '0 agents'; echo 'No live agents.' >&2)",
         "note: standard output differs from the golden file " KIVO_SOURCE_DIR "/tests/golden/live/list_empty.stdout:\n"
         "--- " KIVO_SOURCE_DIR "/tests/golden/live/list_empty.stdout\n"
         "+++ standard output\n"
         "@@ -0,0 +1 @@\n"
         "+0 agents\n"
         "note: the tool ran as: " +
             ran_as("/home/me", kivo, "'list'") +
             "\n"
             "note: it exited with status 0\n"
             "note: its standard output, 9 bytes:\n0 agents\n"
             "note: its standard error, 16 bytes:\nNo live agents.\n"},
        {"a crash by signal", "golden_list_psyches_empty", "kill -SEGV $$",
         "note: the tool ran as: " + ran_as("/home/me", kivo, "'list-psyches'") +
             "\n"
             "note: it was ended by signal 11 (SIGSEGV)\n"
             "note: its standard output is empty\n"
             "note: its standard error is empty\n"},
        {"a missing JSON member", "pick_spec_one_offline_agent_emits_auto", R"(printf '{"kind":"auto"}')",
         "note: the answer differs at $.id: expected \"fenwit\", found null ($ has no member \"id\")\n"
         "note: the answer, as JSON:\n{\n  \"kind\": \"auto\"\n}\n"
         "note: the tool ran as: " +
             ran_as("/tmp/.tmpXXXXXX/repo", kivo, "'pick-spec'") +
             "\n"
             "note: it exited with status 0\n"
             "note: its standard output, 15 bytes, with no line end at the end:\n{\"kind\":\"auto\"}\n"
             "note: its standard error is empty\n"},
        {"an exit code mismatch with a message on stderr", "golden_list_empty",
         R"(echo "kivo: cannot read the agent registry" >&2; exit 3)",
         "note: the tool ran as: " + ran_as("/home/me", kivo, "'list'") +
             "\n"
             "note: it exited with status 3\n"
             "note: its standard output is empty\n"
             "note: its standard error, 37 bytes:\nkivo: cannot read the agent registry\n"},
        {"a tool that does not exist", "golden_list_empty", "",
         "note: the tool was to run as: " + ran_as("/home/me", "/home/me/no-such-kivo", "'list'") +
             "\n"
             "note: it did not run: No such file or directory (os error 2)\n",
         "warning: KIVO_BINARY is `./no-such-kivo`, resolved against the working directory to "
         "`/home/me/no-such-kivo`, which does not exist\n"},
    };
}

// The report with the setting off (unset or "0") is the report with it on,
// less the notes, which stand right after the failure report; the hint is
// on standard error only when the notes were left out.
TEST_F(Explain, NotesFollowTheReportOnlyWithTheSettingOn) {
    for (const Fault& fault : faults()) {
        SCOPED_TRACE(fault.what);
        const std::string tool = *fault.tool != '\0' ? write_tool("kivo", fault.tool) : "./no-such-kivo";
        const SuiteRun unset = run_case(fault.test, tool);
        const SuiteRun zero = run_case(fault.test, tool, {{"KIVO_TEST_EXPLAIN", "0"}});
        const SuiteRun on = run_case(fault.test, tool, {{"KIVO_TEST_EXPLAIN", "1"}});
        for (const SuiteRun* run : {&unset, &zero, &on}) EXPECT_EQ(run->exit_code, 101) << run->out;
        EXPECT_EQ(zero.out, unset.out);
        EXPECT_EQ(unset.err, std::string(fault.warning) + hint);
        EXPECT_EQ(zero.err, unset.err);
        EXPECT_EQ(on.err, fault.warning);

        // The notes come after the failure report and its note on
        // backtraces, and before the list of failures.
        const std::string report_end =
            "note: run with `KIVO_TEST_BACKTRACE=1` environment variable to display a backtrace\n";
        const std::size_t at = unset.out.find(report_end);
        ASSERT_NE(at, std::string::npos) << unset.out;
        std::string expected = unset.out;
        expected.insert(at + report_end.size(), fault.notes);
        EXPECT_EQ(on.out, expected);
    }
}

// Without a run of the tool there is nothing to explain, and no hint.
TEST_F(Explain, FailuresBeforeTheToolRunsHaveNoNotesAndNoHint) {
    const std::string tool = write_tool("kivo", "exit 0");
    const SuiteRun run = run_case("golden_list_empty", tool, {{"TMPDIR", path("missing").native()}});
    EXPECT_EQ(run.exit_code, 101);
    EXPECT_NE(run.out.find("cannot make a sandbox home"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
}

// Under a build engine, the sandbox's copy is joined by the tool's output
// and its command, with either setting on; the notes say so.
TEST_F(Explain, EngineOutputsGetTheToolsOutputBesideTheSandbox) {
    const std::string tool = write_tool("kivo", R"(echo out; echo err >&2; exit 7)");
    const SuiteRun off =
        run_case("golden_list_empty", tool, {{"TEST_UNDECLARED_OUTPUTS_DIR", path("outputs").native()}});
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(path("outputs"))) entries.push_back(entry.path().filename());
    EXPECT_EQ(entries, std::vector<std::string>{"golden_list_empty"});

    fs::remove_all(path("outputs") / "golden_list_empty");
    const SuiteRun on =
        run_case("golden_list_empty", tool,
                 {{"TEST_UNDECLARED_OUTPUTS_DIR", path("outputs").native()}, {"KIVO_TEST_EXPLAIN", "1"}});
    const fs::path copy = path("outputs") / "golden_list_empty";
    EXPECT_TRUE(fs::is_regular_file(copy / ".claude" / "settings.json"));
    EXPECT_EQ(file_bytes(copy.native() + ".stdout"), "out\n");
    EXPECT_EQ(file_bytes(copy.native() + ".stderr"), "err\n");
    const std::string command = file_bytes(copy.native() + ".command");
    EXPECT_TRUE(command.starts_with("#!/bin/sh\n")) << command;
    EXPECT_TRUE(command.ends_with("' '" + tool + "' 'live' 'list'\n")) << command;
    EXPECT_NE(on.out.find("note: the tool's standard output, standard error and command are saved beside the "
                          "sandbox's copy as golden_list_empty.stdout, .stderr and .command\n"),
              std::string::npos)
        << on.out;
    EXPECT_EQ(off.out.find("saved beside"), std::string::npos) << off.out;
}

// `text` without the line ends around it: a README block starts and ends
// with a line of text, a report with an empty line.
std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of('\n');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of('\n') + 1 - first);
}

// The README's failures are what the suite prints, masked alike.
std::string readme_block(std::string_view after) {
    const std::string readme = file_bytes(fs::path(KIVO_SOURCE_DIR) / "README.md");
    const std::size_t intro = readme.find(after);
    if (intro == std::string::npos) {
        ADD_FAILURE() << "README.md has no " << after;
        return {};
    }
    const std::size_t open = readme.find("```\n", intro);
    const std::size_t close = readme.find("\n```\n", open + 4);
    if (open == std::string::npos || close == std::string::npos) {
        ADD_FAILURE() << "README.md has no block after " << after;
        return {};
    }
    // The README shows where g++ places the failing call; another compiler
    // places it elsewhere on the same line.
    static const std::vector<std::string> suite_lines =
        runner::test_support::file_lines(fs::path(KIVO_SOURCE_DIR) / "tests" / "live_tests.cpp");
    return trimmed(mask(runner::test_support::with_reported_call_places(readme.substr(open + 4, close + 1 - (open + 4)),
                                                                        "tests/live_tests.cpp", suite_lines)));
}

TEST_F(Explain, ReadmeExamplesAreRealRuns) {
    const std::string tool = write_tool("faulty-kivo", R"(echo "kivo: cannot read the agent registry" >&2; exit 7)");
    const SuiteRun off = run_case("golden_list_empty", tool);
    EXPECT_EQ(trimmed(off.out), readme_block("A tool whose `live list` prints"));
    EXPECT_EQ(off.err, hint);
    EXPECT_NE(file_bytes(fs::path(KIVO_SOURCE_DIR) / "README.md").find("\n" + hint), std::string::npos);
    const SuiteRun on = run_case("golden_list_empty", tool, {{"KIVO_TEST_EXPLAIN", "1"}});
    EXPECT_EQ(trimmed(on.out), readme_block("With `KIVO_TEST_EXPLAIN=1` the same run gives"));
}

}  // namespace
