// Failures that explain themselves: with KIVO_TEST_EXPLAIN on, a failing
// case's report is followed by notes on how its tool ran; with it off, the
// report is byte for byte what it always was, and one line on standard error
// says the setting exists. A tool that cannot run is named in a warning at
// start. The README's example failures are runs of this suite.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2e/measured_run.hpp"
#include "e2e/suite_run.hpp"
#include "runner/core/settings.hpp"
#include "runner/platform/process.hpp"
#include "runner/platform/temp_dir.hpp"
#include "runner/run/engine.hpp"
#include "runner/testing/call_place.hpp"
#include "runner/testing/files.hpp"
#include "runner/testing/mask.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::Env;
using runner::platform::ChildCommand;
using runner::test_support::file_bytes;

const std::string hint =
    "note: set KIVO_TEST_EXPLAIN=1 to show what the tool printed and how it ended, for each failure\n";

struct SuiteRun {
    std::optional<std::int32_t> exit_code;
    std::string out;  // thread ids, times and sandbox names masked
    std::string err;
    std::string raw_out;  // as the suite wrote it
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

    fs::path work() const { return work_->path(); }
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
    SuiteRun run_case(std::string_view test, const std::string& tool, const Env& env = {},
                      const std::optional<fs::path>& cwd = std::nullopt) const {
        Env settings = {{"KIVO_BINARY", tool}};
        settings.insert(settings.end(), env.begin(), env.end());
        e2e::SuiteCommand suite = e2e::in_work_dir(
            work(), LIVE_TESTS, {"--exact", std::string(test), "--test-threads", "1", "--color", "never"}, settings);
        suite.working_dir = cwd.value_or(path("cwd"));
        const e2e::SuiteRun result = e2e::run_suite(suite);
        const auto as_readme = [&](std::string text) {
            text = replace_all(std::move(text), path("bin").native(), "/home/me/bin");
            text = replace_all(std::move(text), path("cwd").native(), "/home/me");
            return replace_all(std::move(text), path("tmp").native(), "/tmp");
        };
        return {result.exit_code, mask(as_readme(result.out)), as_readme(result.err), result.out};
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

// The notes of a picker's answer `answer`, printed with no line end, that
// exited with 0 in <home>/repo, after the notes of where it differs.
std::string picker_notes(const std::string& differs, const std::string& laid_out, const std::string& answer,
                         std::string_view args = "'pick-spec'") {
    return differs + "note: the answer, as JSON:\n" + laid_out +
           "\nnote: the tool exited with status 0\nnote: it ran as: " +
           ran_as("/tmp/.tmpXXXXXX/repo", "/home/me/bin/kivo", args) + "\nnote: its standard output, " +
           std::to_string(answer.size()) + " bytes, with no line end at the end:\n" + answer +
           "\nnote: its standard error is empty\n";
}

const std::string three_agents = "pick_spec_three_offline_agents_emits_pick_sorted_by_recency";
const std::string three_laid_out_start = "{\n  \"kind\": \"pick\",\n  \"options\": [\n    {\n";
const std::string three_laid_out_end =
    "      \"label\": \"fenwit\"\n    },\n    {\n      \"label\": \"plixter\"\n    },\n    {\n"
    "      \"label\": \"grumbo\"\n    }\n  ]\n}";

std::vector<Fault> faults() {
    const std::string kivo = "/home/me/bin/kivo";
    return {
        {"options of the wrong length", "pick_spec_zero_agents_emits_prompt_new",
         R"(printf '{"kind":"prompt-new","options":[{"label":"repo-bug-handler"},{}]}')",
         picker_notes("note: the answer differs at $.options: expected 3 elements, found 2 elements\n",
                      "{\n  \"kind\": \"prompt-new\",\n  \"options\": [\n    {\n      \"label\": "
                      "\"repo-bug-handler\"\n    },\n    {}\n  ]\n}",
                      R"({"kind":"prompt-new","options":[{"label":"repo-bug-handler"},{}]})")},
        {"options that are not an array", three_agents.c_str(), R"(printf '{"kind":"pick","options":null}')",
         picker_notes("note: the answer differs at $.options: expected an array, found null\n",
                      "{\n  \"kind\": \"pick\",\n  \"options\": null\n}", R"({"kind":"pick","options":null})")},
        {"a description that is not a string", three_agents.c_str(),
         R"(printf '{"kind":"pick","options":[{"label":"fenwit","description":3},{"label":"plixter"},{"label":"grumbo"}]}')",
         picker_notes(
             "note: the answer differs at $.options[0].description: expected a string, found 3\n",
             three_laid_out_start + "      \"description\": 3,\n" + three_laid_out_end,
             R"({"kind":"pick","options":[{"label":"fenwit","description":3},{"label":"plixter"},{"label":"grumbo"}]})")},
        {"a description without ago", three_agents.c_str(),
         R"(printf '{"kind":"pick","options":[{"label":"fenwit","description":"3 hours"},{"label":"plixter"},{"label":"grumbo"}]}')",
         picker_notes(
             "note: the answer differs at $.options[0].description: expected a string that ends in \" ago\", "
             "found \"3 hours\"\n",
             three_laid_out_start + "      \"description\": \"3 hours\",\n" + three_laid_out_end,
             R"({"kind":"pick","options":[{"label":"fenwit","description":"3 hours"},{"label":"plixter"},{"label":"grumbo"}]})")},
        {"an error that is not a string", "pick_spec_resolve_invalid_id_returns_error",
         R"(printf '{"kind":"resolve","error":null}')",
         picker_notes("note: the answer differs at $.error: expected a string, found null\n",
                      "{\n  \"error\": null,\n  \"kind\": \"resolve\"\n}", R"({"kind":"resolve","error":null})",
                      "'pick-spec' '--resolve' '../etc/passwd'")},
        {"an extra output line", "golden_list_empty", R"(echo '0 agents'; echo 'No live agents.' >&2)",
         "note: standard output differs from the golden file " KIVO_SOURCE_DIR "/tests/golden/live/list_empty.stdout:\n"
         "--- " KIVO_SOURCE_DIR "/tests/golden/live/list_empty.stdout\n"
         "+++ standard output\n"
         "@@ -0,0 +1 @@\n"
         "+0 agents\n"
         "note: the tool exited with status 0\n"
         "note: it ran as: " +
             ran_as("/home/me", kivo, "'list'") +
             "\n"
             "note: its standard output, 9 bytes:\n0 agents\n"
             "note: its standard error, 16 bytes:\nNo live agents.\n"},
        {"a crash by signal", "golden_list_psyches_empty", "kill -SEGV $$",
         "note: the tool was ended by signal 11 (SIGSEGV)\n"
         "note: it ran as: " +
             ran_as("/home/me", kivo, "'list-psyches'") +
             "\n"
             "note: its standard output is empty\n"
             "note: its standard error is empty\n"},
        {"a missing JSON member", "pick_spec_one_offline_agent_emits_auto", R"(printf '{"kind":"auto"}')",
         "note: the answer differs at $.id: expected \"fenwit\", found null ($ has no member \"id\")\n"
         "note: the answer, as JSON:\n{\n  \"kind\": \"auto\"\n}\n"
         "note: the tool exited with status 0\n"
         "note: it ran as: " +
             ran_as("/tmp/.tmpXXXXXX/repo", kivo, "'pick-spec'") +
             "\n"
             "note: its standard output, 15 bytes, with no line end at the end:\n{\"kind\":\"auto\"}\n"
             "note: its standard error is empty\n"},
        {"an exit code mismatch with a message on stderr", "golden_list_empty",
         R"(echo "kivo: cannot read the agent registry" >&2; exit 3)",
         "note: the tool exited with status 3\n"
         "note: it ran as: " +
             ran_as("/home/me", kivo, "'list'") +
             "\n"
             "note: its standard output is empty\n"
             "note: its standard error, 37 bytes:\nkivo: cannot read the agent registry\n"},
        {"a tool that does not exist", "golden_list_empty", "",
         "note: the tool did not run: No such file or directory (os error 2)\n"
         "note: it was to run as: " +
             ran_as("/home/me", "/home/me/no-such-kivo", "'list'") + "\n",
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

// Whether `text` holds a byte that acts on a terminal: a C0 control other
// than line feed and tab, DEL, or a C1 control in UTF-8.
bool holds_terminal_controls(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            return true;
        }
    }
    return false;
}

// What the tool printed reaches the report with its control characters
// written out, in the message that shows it and in the notes; so do a
// TMPDIR and a working directory holding ESC and BEL, in the command line
// as printf escapes that a shell turns back into them.
TEST_F(Explain, ToolTextAndPathsNeverActOnTheTerminal) {
    const std::string tool = write_tool("kivo", R"(printf 'said\033]0;owned\007\033[2J\033c\302\2331m\033P+q\033\\\n'
printf 'No live agent\033]8;;http://x\033\\link\033]8;;\033\\\r\n' >&2)");
    const fs::path tmp = path("tmp\x1b[2J\x07");
    const fs::path cwd = path("cwd\x1b]0;t\x07");
    fs::create_directory(tmp);
    fs::create_directory(cwd);
    const SuiteRun run =
        run_case("golden_list_psyches_empty", tool, {{"KIVO_TEST_EXPLAIN", "1"}, {"TMPDIR", tmp.native()}}, cwd);
    EXPECT_EQ(run.exit_code, 101);
    EXPECT_FALSE(holds_terminal_controls(run.raw_out)) << run.raw_out;
    const std::string shown_err = "No live agent\\u{1b}]8;;http://x\\u{1b}\\link\\u{1b}]8;;\\u{1b}\\\\r\n";
    EXPECT_NE(run.out.find("list_psyches_empty stderr should contain 'No psyche agents.', got: " + shown_err),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("note: its standard error, 41 bytes:\n" + shown_err), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("note: its standard output, 31 "
                           "bytes:\nsaid\\u{1b}]0;owned\\u{7}\\u{1b}[2J\\u{1b}c\\u{9b}1m\\u{1b}P+q\\u{1b}\\\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.raw_out.find("note: it ran as: cd '" + path("cwd").native() +
                               "'\"$(printf '\\033')\"']0;t'\"$(printf '\\007')\"'' && HOME='" + path("tmp").native() +
                               "'\"$(printf '\\033')\"'[2J'\"$(printf '\\007')\"'/.tmp"),
              std::string::npos)
        << run.raw_out;
}

// A sandbox kept under a TMPDIR that is not UTF-8 is named as a shell word
// that names exactly its bytes, and no byte turns into U+FFFD.
TEST_F(Explain, KeptSandboxUnderAPathThatIsNotTextIsNamedExactly) {
    const std::string tool = write_tool("kivo", "echo boom >&2; exit 3");
    const fs::path tmp = path("tmp\xff");
    fs::create_directory(tmp);
    const SuiteRun run =
        run_case("golden_list_empty", tool, {{"KIVO_TEST_KEEP_SANDBOX", "1"}, {"TMPDIR", tmp.native()}});
    EXPECT_EQ(run.exit_code, 101);
    EXPECT_EQ(run.raw_out.find("\xEF\xBF\xBD"), std::string::npos) << run.raw_out;
    const std::string kept_at = "note: sandbox kept at '" + path("tmp").native() + "'\"$(printf '\\377')\"'/.tmp";
    const std::size_t at = run.raw_out.find(kept_at);
    ASSERT_NE(at, std::string::npos) << run.raw_out;
    const std::size_t start = at + std::string_view("note: sandbox kept at ").size();
    const std::string word = run.raw_out.substr(start, run.raw_out.find('\n', start) - start);
    // The shell reads the word back as the kept directory, and its files
    // beside it.
    ChildCommand shell;
    shell.program = "/bin/sh";
    shell.args = {"-c", "test -d " + word + " && cat " + word + ".stderr"};
    const auto read_back = runner::platform::run_to_completion(shell);
    ASSERT_TRUE(read_back.has_value());
    EXPECT_EQ(read_back->exit_code, 0);
    EXPECT_EQ(std::string(read_back->out.begin(), read_back->out.end()), "boom\n");
    EXPECT_NE(
        run.raw_out.find("note: its standard error is saved in " + word.substr(0, word.size() - 1) + ".stderr'\n"),
        std::string::npos)
        << run.raw_out;
}

// What is wrong with the tool is said at the start, in one line on standard
// error: a KIVO_BINARY that is not text, which counts as unset (the cases
// run the build's own tool, and pass), a script whose interpreter is
// missing, and a file named with a slash after it.
TEST_F(Explain, WarningsAtStartSayWhatIsWrongWithTheTool) {
    const std::string script = path("bin").native() + "/lost-kivo";
    std::ofstream(script) << "#!/no/such/sh\necho hi\n";
    fs::permissions(script, fs::perms::owner_all);
    const std::string plain = write_tool("kivo", "exit 0");
    const struct {
        const char* what;
        std::string tool;
        std::optional<std::int32_t> exit_code;
        std::string warning;
    } rows[] = {
        {"not UTF-8", path("bin").native() + "/k\xffvo", 0,
         "warning: KIVO_BINARY is '/home/me/bin/k'\"$(printf '\\377')\"'vo', which is not UTF-8 text: a value that is "
         "not text counts as unset, so the cases run the build's own tool `" KIVO_TOOL "`, not the one it names\n"},
        {"missing interpreter", script, 101,
         "warning: KIVO_BINARY is `/home/me/bin/lost-kivo`, which is a script whose interpreter `/no/such/sh` does "
         "not exist\n"},
        {"a slash after a file", plain + "/", 101,
         "warning: KIVO_BINARY is `/home/me/bin/kivo/`, which ends in a slash, but `/home/me/bin/kivo` is a file, not "
         "a directory\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const SuiteRun run = run_case("golden_list_empty", row.tool, {{"KIVO_TEST_EXPLAIN", "1"}});
        EXPECT_EQ(run.exit_code, row.exit_code) << run.out;
        EXPECT_EQ(run.err, row.warning);
    }
}

// The notes show a few KiB of each stream, and the files of the whole
// output (a kept sandbox, the build engine's copy) are written from the
// bytes the case holds: with the settings on, the suite's peak is still the
// tool's output and the report, and a few MiB for the process, not one more
// copy of the output.
TEST_F(Explain, SettingsHoldNoSecondCopyOfTheOutput) {
    using e2e::mebibyte;
    constexpr std::size_t stream = (e2e::peak_checked ? 32 : 2) * mebibyte;
    const std::string tool = write_tool("kivo", R"(head -c "$E2E_BYTES" /dev/zero | tr '\0' o
head -c "$E2E_BYTES" /dev/zero | tr '\0' e >&2
exit 1)");
    const struct {
        const char* what;
        Env env;
    } rows[] = {
        {"explain", {{"KIVO_TEST_EXPLAIN", "1"}}},
        {"explain and keep", {{"KIVO_TEST_EXPLAIN", "1"}, {"KIVO_TEST_KEEP_SANDBOX", "1"}}},
        {"explain and the engine's outputs",
         {{"KIVO_TEST_EXPLAIN", "1"}, {"TEST_UNDECLARED_OUTPUTS_DIR", path("outputs").native()}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Env env = {{"KIVO_BINARY", tool}, {"E2E_BYTES", std::to_string(stream)}};
        env.insert(env.end(), row.env.begin(), row.env.end());
        const fs::path report = path("report");
        e2e::SuiteCommand suite = e2e::in_work_dir(
            work(), LIVE_TESTS, {"--exact", "fork_no_context_exits_1", "--test-threads", "1", "--color", "never"}, env);
        suite.working_dir = path("cwd");
        const e2e::MeasuredRun peak = e2e::run_measured(suite, report, path("errors"));
        EXPECT_EQ(peak.status, 101);
        const std::string out = file_bytes(report);
        EXPECT_NE(out.find("got: " + std::string(stream, 'e') + "\n"), std::string::npos);
        EXPECT_NE(out.find("note: its standard error, " + std::to_string(stream) + " bytes, the first 8192:\n"),
                  std::string::npos);
        const std::size_t report_bytes = out.size();
        fs::remove(report);
        if (!e2e::peak_checked) continue;
        EXPECT_LE(peak.peak_bytes, 2 * stream + report_bytes + 16 * mebibyte)
            << "peak " << peak.peak_bytes / mebibyte << " MiB; output " << 2 * stream / mebibyte << " MiB, report "
            << report_bytes / mebibyte << " MiB";
    }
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
