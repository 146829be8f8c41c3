// The live suite against small fake tools: every fault it exists to catch
// must fail the right case, at the right check, with the right message; and
// against the real stand-in it must pass and give the tool exactly the
// sandbox it promises.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/listed_cases.hpp"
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
using runner::platform::ChildCommand;
using runner::platform::TempDir;

// Runs the built live suite as a child process, usually with a small shell script in place of its
// tool, and checks the exit status, both streams and what stays on disk. Expected failure places
// are looked up in the text of tests/live_tests.cpp, so that text and the binary must match. The
// fixture gives a test its own scratch directory: a test writes a tool, runs the suite through the
// fixture, which sets its environment, and hands the result to the expect helpers. Two derived
// fixtures run a second build of the suite, whose golden files in the build tree are reset before
// use.
constexpr std::string_view suite_source = "tests/live_tests.cpp";
// Expected messages splice in these three UTF-8 bytes wherever a fake tool printed bytes that are
// not valid UTF-8 and the suite shows them as text.
constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

// The source is read once, at the first call, and kept for the life of the process, so the many
// location lookups cost one file read. It is found relative to E2E_DIR, so the source tree has to
// be there when the tests run, not just when they are built.
const std::vector<std::string>& suite_source_lines() {
    static const std::vector<std::string> lines =
        runner::test_support::file_lines(fs::path(E2E_DIR) / ".." / suite_source);
    return lines;
}

// "<line>:<column>" of the call `callee` (written up to its opening
// parenthesis) that holds `anchor`: the first line at or after the one
// holding `start` that contains `anchor`, or, for a call that spans lines,
// the nearest line above it (and not above `start`) that starts the call.
// A failure is located where the compiler places the call: g++ at its
// parenthesis, clang at the start of the call expression.
std::string location_in_source(std::string_view start, std::string_view anchor, std::string_view callee) {
    // Two searches in opposite directions: down from `start` to the first line with `anchor`, then
    // up from that line to the nearest one with `callee`. A lookup that fails records a test
    // failure and returns "?", which matches no reported location, so the caller's own expectation
    // fails as well instead of passing by chance.
    const auto& lines = suite_source_lines();
    std::size_t first = 0;
    // If no line holds `start`, `first` ends at lines.size(), the loop below does not run, and
    // control reaches the failure at the end.
    while (first < lines.size() && lines[first].find(start) == std::string::npos) {
        ++first;
    }
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (lines[i].find(anchor) == std::string::npos) {
            continue;
        }
        // The decrement in the condition makes the body see i, i - 1, down to `first`. With i = 5
        // and first = 3 it visits 5, 4 and 3. Written this way the unsigned counter also stops
        // properly when `first` is 0, where a test for call >= first would hold for ever.
        for (std::size_t call = i + 1; call-- > first;) {
            const auto at = lines[call].find(callee);
            if (at != std::string::npos) {
                // The place handed over is the 1-based line and column of the opening parenthesis.
                // `callee` ends in that parenthesis, so the 0-based start plus the length is its
                // 1-based column: "run(" found at index 10 has its parenthesis at index 13, which
                // is column 14 = 10 + 4.
                const auto place = runner::test_support::reported_call_place(lines, {call + 1, at + callee.size()});
                return std::to_string(place.line) + ":" + std::to_string(place.column);
            }
        }
        // Only the first line with the anchor is tried. If no call starts on it or above it within
        // the range, the search gives up here rather than going on to a later line with the same
        // anchor, which could belong to another check.
        ADD_FAILURE() << "no " << callee << " on or above the line of " << anchor << ": " << lines[i];
        return "?";
    }
    ADD_FAILURE() << "no line holding " << anchor << " after " << start << " in " << suite_source;
    return "?";
}

// Starting at the case's own RUNNER_CASE line lets one anchor text serve several cases. The search
// has no end bound, so the anchor must really occur in the named case; otherwise a later case's
// line would be taken. The default callee suits the many checks written with runner::check_eq.
std::string in_case(std::string_view test, std::string_view anchor, std::string_view callee = "runner::check_eq(") {
    return location_in_source("RUNNER_CASE(" + std::string(test) + ")", anchor, callee);
}

// A golden case runs the tool through run_golden, which also reads the
// golden exit code and compares it: every failure of that step is located at
// the call.
std::string golden_run_location(std::string_view test, std::string_view golden_case) {
    // The closing quote after the name makes the match exact: a golden case whose name merely
    // begins with `golden_case` is not taken for it.
    return in_case(test, "run_golden(home, \"" + std::string(golden_case) + "\"", "run_golden(");
}

// The launch step of every case is its first run of the tool: run_golden in
// a golden case that reads an exit code file, the command's run otherwise.
std::string launch_location(std::string_view test) {
    // Walks down from the case's first line until a line holds either kind of run, so the run
    // written first in the source decides. The lookup is then repeated through in_case, which
    // turns the line found into the reported line and column.
    const auto& lines = suite_source_lines();
    const std::string start = "RUNNER_CASE(" + std::string(test) + ")";
    auto line = std::find_if(lines.begin(), lines.end(),
                             [&](const std::string& text) { return text.find(start) != std::string::npos; });
    for (; line != lines.end(); ++line) {
        if (line->find("run_golden(") != std::string::npos) {
            return in_case(test, "run_golden(", "run_golden(");
        }
        // The leading dot limits the anchor to member calls, so a name that merely ends in "run("
        // does not count as a run of the tool.
        if (line->find(".run(") != std::string::npos) {
            return in_case(test, ".run(", "run(");
        }
    }
    ADD_FAILURE() << "no run of the tool in " << test;
    return "?";
}

// Copies byte for byte, embedded NUL bytes included, so that binary output can be compared with
// strings and files exactly.
std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

using runner::test_support::mask_thread_ids;

// Keeps failure messages readable: some tests here make the suite print megabytes, which would
// otherwise be streamed whole into this test's own report. Text of exactly 3000 bytes is shown as
// it is; one byte more gets the cut and the mark.
std::string excerpt(std::string_view text) {
    constexpr std::size_t limit = 3000;
    return text.size() <= limit ? std::string(text) : std::string(text.substr(0, limit)) + "\n[...]";
}

// What the expect helpers work on. The exit code is optional, and an absent one compares unequal
// to any number, so a suite that did not end with an exit status fails those checks without
// special handling. Standard error is kept exactly as printed, which lets tests demand that it
// equal a whole text.
struct SuiteRun {
    std::optional<std::int32_t> exit_code;
    std::string out;  // thread ids masked
    std::string err;
};

// Each test gets a new fixture object and with it a new scratch directory, so nothing carries over
// between tests. The path helpers dereference `work_`, which SetUp fills, so they cannot be used
// in a constructor. The usual order is write_tool, then run_suite or run_case, then expect_failure
// or expect_pass.
class LiveSuiteTest : public ::testing::Test {
protected:
    // The assertion comes before `work_` is used, and GoogleTest skips the test body after a fatal
    // failure in SetUp, so no helper meets an empty `work_`. The directories made here must exist
    // before a run: a fake tool's redirection into "records", for instance, does not create its
    // parent.
    void SetUp() override {
        auto created = TempDir::create("live_suite_test.");
        ASSERT_TRUE(created.has_value()) << created.error().message();
        work_.emplace(std::move(created).value());
        for (const auto* dir : {"tmp", "cwd", "bin", "records"}) {
            fs::create_directory(work_->path() / dir);
        }
    }

    // Where the suite makes its sandbox homes (its TMPDIR).
    fs::path sandbox_root() const { return work_->path() / "tmp"; }
    // The suite's working directory, away from the project tree.
    fs::path suite_cwd() const { return work_->path() / "cwd"; }
    // Fake tools find this directory through E2E_RECORDS. A test that runs the suite several times
    // empties it after each run, because read_records takes whatever files are there.
    fs::path records() const { return work_->path() / "records"; }
    // The suite's HOME.
    fs::path suite_home() const { return work_->path() / "home"; }

    // Writes an executable shell script with `body` and returns its path.
    std::string write_tool(std::string_view body) {
        // The counter gives the scripts of one test distinct names, kivo1, kivo2 and so on, so a
        // test that loops over many faults does not overwrite a script it wrote earlier.
        return write_tool_at(work_->path() / "bin" / ("kivo" + std::to_string(++tools_)), body);
    }

    // Takes the full path for tests that care where the tool lies or what it is called. Missing
    // parent directories are made, so a row may name a directory with quotes or control characters
    // in it. The body needs no interpreter line of its own, and a newline is added after it.
    static std::string write_tool_at(const fs::path& path, std::string_view body) {
        fs::create_directories(path.parent_path());
        // The stream is a temporary that closes at the end of this statement. The script is
        // therefore complete, and no longer open for writing, before it is made executable and
        // run; Linux can refuse to execute a file that is still open for writing.
        std::ofstream(path, std::ios::binary) << "#!/bin/sh\n" << body << '\n';
        // Replaces the mode rather than adding to it: the result is 0750, whatever the umask gave
        // the new file.
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        return path.native();
    }

    // Runs `suite` with KIVO_BINARY set to `tool` (removed when absent), and
    // requires every sandbox home to be gone afterwards.
    SuiteRun run_suite(const std::optional<std::string>& tool, std::vector<std::string> args,
                       const std::vector<std::pair<std::string, std::string>>& env = {},
                       const std::string& suite = LIVE_TESTS) {
        // A home of its own, unless the test gives one: a change of the real
        // home's kivo paths by anything else would be named on standard error.
        e2e::Env settings = {
            {"TMPDIR", sandbox_root().native()}, {"E2E_RECORDS", records().native()}, {"E2E_REAL_TOOL", KIVO_TOOL}};
        // An absent tool and an empty path differ: without a value no KIVO_BINARY entry is added
        // here, while an empty string is still passed on as a value, which
        // EmptyToolPathCannotBeStarted depends on.
        if (tool) settings.emplace_back("KIVO_BINARY", *tool);
        // The test's own settings go in after the defaults so that they can take their place, as
        // when a test points TMPDIR at a directory that does not exist or gives the suite a
        // prepared HOME.
        settings.insert(settings.end(), env.begin(), env.end());
        // Expectations match plain report text such as "test <name> ... ok", which colour
        // sequences would break up.
        args.insert(args.end(), {"--color", "never"});
        const e2e::SuiteRun output = e2e::run_suite({.program = suite,
                                                     .args = std::move(args),
                                                     .home = suite_home(),
                                                     .env = std::move(settings),
                                                     .working_dir = suite_cwd()});
        // Looks at what is left directly in the suite's TMPDIR once the suite has ended. As this
        // sits in the shared run path, tests that are about something else also check that
        // sandboxes are cleared up, after failing cases as well as passing ones.
        std::vector<std::string> leftovers;
        for (const auto& entry : fs::directory_iterator(sandbox_root())) {
            leftovers.push_back(entry.path().filename().native());
        }
        // Tests about kept sandboxes turn this check off first. The message reads front() only
        // when the expectation fails, which means the list has an entry, so an empty list is not
        // read.
        if (!keeps_sandboxes_) {
            EXPECT_TRUE(leftovers.empty()) << "sandbox left behind: " << leftovers.front();
        }
        // Thread ids differ from run to run, so they are replaced in the report before anything
        // compares it; expect_failure looks for the masked form "(<TID>)".
        return {output.exit_code, mask_thread_ids(output.out), output.err};
    }

    // Runs one case with one worker. Exact matching keeps out other cases whose names merely
    // contain this one, so the exit status speaks for this case alone.
    SuiteRun run_case(const std::optional<std::string>& tool, std::string_view test,
                      const std::vector<std::pair<std::string, std::string>>& env = {},
                      const std::string& suite = LIVE_TESTS) {
        return run_suite(tool, {"--exact", std::string(test), "--test-threads", "1"}, env, suite);
    }

    // The run failed `test` with `message` at `location`, and the report
    // holds the message whole: after it comes the note or the end of the
    // captured output.
    static void expect_failure(const SuiteRun& run, std::string_view test, std::string_view location,
                               std::string_view message) {
        // 101 is the status these tests expect whenever a case has failed, and also when the suite
        // refuses to start.
        EXPECT_EQ(run.exit_code, 101);
        EXPECT_NE(run.out.find("test " + std::string(test) + " ... FAILED\n"), std::string::npos) << excerpt(run.out);
        // The leading newline ties the block to the start of a line and the trailing one to the
        // end of the message. Name, location and message are searched for as one piece, so the
        // right message reported at a wrong line does not match.
        const std::string block = "\nthread '" + std::string(test) + "' (<TID>) panicked at " +
                                  std::string(suite_source) + ":" + std::string(location) + ":\n" +
                                  std::string(message) + "\n";
        const auto at = run.out.find(block);
        // This has to be a fatal check: with `at` not found, the offset computed below would be
        // meaningless. It leaves this helper only, so the calling test goes on with its next
        // expectation.
        ASSERT_NE(at, std::string::npos) << "expected report:" << excerpt(block) << "\nin:\n" << excerpt(run.out);
        const auto after = std::string_view(run.out).substr(at + block.size());
        // Catches a message that goes on longer than expected. The block search alone would accept
        // an expected text that is just the first lines of the real one; here the next thing must
        // be a note or an empty line.
        EXPECT_TRUE(after.starts_with("note: ") || after.starts_with("\n")) << excerpt(after);
    }

    // Both checks are needed. Exit status 0 says that nothing failed, but not that this case was
    // among those run; the "... ok" line shows that.
    static void expect_pass(const SuiteRun& run, std::string_view test) {
        EXPECT_EQ(run.exit_code, 0) << excerpt(run.out) << excerpt(run.err);
        EXPECT_NE(run.out.find("test " + std::string(test) + " ... ok\n"), std::string::npos) << excerpt(run.out);
    }

    // The next runs may leave sandbox homes behind on purpose.
    void allow_kept_sandboxes() { keeps_sandboxes_ = true; }

private:
    // Optional because creating the directory can fail and is left to SetUp, where the failure can
    // be reported with its reason.
    std::optional<TempDir> work_;
    int tools_ = 0;
    bool keeps_sandboxes_ = false;
};

// A case and the opening words of the message it gives when the tool cannot be started; the
// missing-tool test adds a colon and the system's error text to them.
struct CaseLaunch {
    const char* test;
    const char* text;
};

// This table is used for more than launch messages: specified_cases_only turns it into the case
// filter, and golden_cases picks its names that begin with "golden_". The totals written in the
// tests, such as 14 passed, 13 passed with 1 failed and golden_case_count = 8, all rest on these
// rows, so a row added or removed here has to be followed there.
constexpr CaseLaunch launches[] = {
    {"fork_invalid_src_id_rejected", "fork"},
    {"fork_no_context_exits_1", "fork"},
    {"golden_clear_psyche_none", "failed to run live.sh clear-psyche testid"},
    {"golden_context_save", "context-save failed"},
    {"golden_list_empty", "failed to run live.sh list"},
    {"golden_list_psyches_empty", "failed to run live.sh list-psyches"},
    {"golden_psyche_download_exists", "psyche-download failed"},
    {"golden_psyche_download_none", "failed to run live.sh psyche-download testid"},
    {"golden_pulse_wait_too_short", "failed to run live.sh pulse-wait 10"},
    {"golden_unknown_cmd", "failed to run kivo live foobar"},
    {"pick_spec_one_offline_agent_emits_auto", "pick-spec failed"},
    {"pick_spec_resolve_invalid_id_returns_error", "pick-spec --resolve failed"},
    {"pick_spec_three_offline_agents_emits_pick_sorted_by_recency", "pick-spec failed"},
    {"pick_spec_zero_agents_emits_prompt_new", "pick-spec failed"},
};

// The arguments that run exactly the fourteen cases above, whatever cases
// were added since: for tests about what those cases do.
std::vector<std::string> specified_cases_only(std::vector<std::string> more = {}) {
    // The caller's options stay in front, so a pair like "--test-threads", "4" is not torn apart
    // by the case names, which follow as plain arguments.
    more.emplace_back("--exact");
    for (const CaseLaunch& launch : launches) more.emplace_back(launch.test);
    return more;
}

TEST_F(LiveSuiteTest, MissingToolFailsEveryCaseWithItsLaunchMessage) {
    // The "bin" directory exists but the file in it does not, so starting the tool fails with the
    // system's "No such file" error.
    const auto run = run_suite(sandbox_root().parent_path().native() + "/bin/no-such-kivo", {});
    // The total comes from the suite's own listing and so covers cases added later; the exact
    // messages below are checked just for the cases that have a row in `launches`.
    EXPECT_NE(run.out.find("0 passed; " + e2e::live_case_count() + " failed"), std::string::npos) << excerpt(run.out);
    for (const auto& launch : launches) {
        SCOPED_TRACE(launch.test);
        expect_failure(run, launch.test, launch_location(launch.test),
                       std::string(launch.text) + ": No such file or directory (os error 2)");
    }
}

TEST_F(LiveSuiteTest, EmptyToolPathCannotBeStarted) {
    // An empty path has to reach the suite as a set value and fail to start, instead of being
    // treated like a missing setting that selects the built tool.
    const auto run = run_case("", "golden_list_empty");
    expect_failure(run, "golden_list_empty", launch_location("golden_list_empty"),
                   "failed to run live.sh list: No such file or directory (os error 2)");
}

TEST_F(LiveSuiteTest, ToolPathThatIsNotUnicodeFallsBackToTheBuiltTool) {
    // The byte 0xFF cannot occur in UTF-8. The directory named does not exist either, so had the
    // value been used the case would have failed at its launch; a pass can come only from the
    // fallback.
    expect_pass(run_case("/nowhere/\xff/kivo", "golden_list_empty"), "golden_list_empty");
}

TEST_F(LiveSuiteTest, WrongExitCodeFailsEveryCaseAtItsExitCodeCheck) {
    // The one message that interpolates standard error decodes it lossily.
    const auto tool = write_tool(R"(printf 'boom \377' >&2; exit 7)");
    // No case expects status 7, so each one gets through its launch and stops at its exit code
    // check, before it looks at any output.
    const auto run = run_suite(tool, {});
    EXPECT_NE(run.out.find("0 passed; " + e2e::live_case_count() + " failed"), std::string::npos) << excerpt(run.out);

    // Golden cases compare inside run_golden, so the failure lies at that call and the message
    // names the golden case. For list_empty with expected code 0 the message ends in "left: 7" and
    // "right: 0".
    const auto golden = [](const char* test, const char* golden_case, int expected) {
        return std::tuple{test, golden_run_location(test, golden_case),
                          "assertion `left == right` failed: exit code mismatch for " + std::string(golden_case) +
                              "\n  left: 7\n right: " + std::to_string(expected)};
    };
    // For cases that compare the status themselves, without a message. The anchor takes in the
    // closing ");" so that it cannot match a check that has a message after the number.
    const auto plain = [](const char* test, int expected) {
        const std::string exit_check = "runner::check_eq(output.exit_code(), " + std::to_string(expected) + ");";
        return std::tuple{test, in_case(test, exit_check),
                          "assertion `left == right` failed\n  left: 7\n right: " + std::to_string(expected)};
    };
    const std::tuple<const char*, std::string, std::string> expected[] = {
        golden("golden_list_empty", "list_empty", 0),
        golden("golden_list_psyches_empty", "list_psyches_empty", 0),
        golden("golden_pulse_wait_too_short", "pulse_wait_too_short", 1),
        golden("golden_psyche_download_none", "psyche_download_none", 1),
        golden("golden_clear_psyche_none", "clear_psyche_none", 0),
        golden("golden_context_save", "context_save", 0),
        golden("golden_psyche_download_exists", "psyche_download_exists", 0),
        {"golden_unknown_cmd", in_case("golden_unknown_cmd", "runner::check_eq(output.exit_code(), 2,"),
         "assertion `left == right` failed: unknown subcommand should exit 2 (exit code 2 is the error code of the "
         "command-line parser)\n  left: 7\n right: 2"},
        plain("fork_no_context_exits_1", 1),
        plain("fork_invalid_src_id_rejected", 1),
        {"pick_spec_zero_agents_emits_prompt_new",
         in_case("pick_spec_zero_agents_emits_prompt_new", "pick-spec should exit 0"),
         "assertion `left == right` failed: pick-spec should exit 0; stderr=boom " + std::string(replacement) +
             "\n  left: 7\n right: 0"},
        plain("pick_spec_one_offline_agent_emits_auto", 0),
        plain("pick_spec_three_offline_agents_emits_pick_sorted_by_recency", 0),
        plain("pick_spec_resolve_invalid_id_returns_error", 0),
    };
    // The whole suite ran once above; here every row finds its own block in that one report by
    // case name, so the order of the table does not matter.
    for (const auto& [test, location, message] : expected) {
        SCOPED_TRACE(test);
        expect_failure(run, test, location, message);
    }
}

// One fault of a fake tool and the failure it must cause.
struct Fault {
    // One row of the fault table. `anchor` and `callee` go to in_case, which turns them into a
    // line and column when the test runs, so edits that shift lines in the suite's source need no
    // change here.
    const char* what;
    const char* test;
    const char* tool;      // shell script body
    const char* anchor;    // text on the line of the failing check
    const char* callee;    // the check, up to its parenthesis
    // The complete expected text, not a fragment. It is an owned string because several rows build
    // it at run time with byte_list or json_error.
    std::string message;
};

// Writes bytes the way the suite's messages show them: "x\n" becomes "[120, 10]" and empty text
// "[]". The cast keeps bytes from 0x80 upwards positive where char is signed, so 0xFF gives 255
// and not -1.
std::string byte_list(std::string_view text) {
    std::string out = "[";
    for (std::size_t i = 0; i < text.size(); ++i) {
        out += (i == 0 ? "" : ", ") + std::to_string(static_cast<unsigned char>(text[i]));
    }
    return out + "]";
}

// nlohmann's own description of why `text` is not one JSON value.
std::string json_error(const std::string& text) {
    // Takes the parser's wording from the library itself, so expected messages do not depend on
    // how it phrases an error. The text passed in must be invalid JSON; text that parses records a
    // failure and gives an empty string, which would also leave the expected message incomplete.
    try {
        [[maybe_unused]] const auto parsed = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        return error.what();
    }
    ADD_FAILURE() << "valid JSON: " << text;
    return {};
}

// These names all end in their opening parenthesis, as location_in_source needs: it computes the
// reported column from the end of the callee.
constexpr const char* check = "runner::check(";
constexpr const char* check_eq = "runner::check_eq(";
constexpr const char* check_contains = "check_contains(";
constexpr const char* check_answer = "check_answer(";

// The tables below keep pointers from c_str() of this string. It has static storage and is const,
// so those pointers stay valid for as long as any table is in use.
const std::string three_agents = "pick_spec_three_offline_agents_emits_pick_sorted_by_recency";

// Every script must get past the checks that come before the one it aims at, or the failure would
// be reported elsewhere. The "four starters" script, for example, answers with the right kind and
// a real array, so the length check is the first to object, with left 4 and right 3. When a check
// is added to a case, the rows behind it need answers that satisfy it.
std::vector<Fault> later_check_faults() {
    // Two rows with worked numbers. In the invalid UTF-8 row, 377 and 376 (octal) become one
    // U+FFFD each, a lone lead byte 303 one, and the cut-off sequence 342 202 a single one for
    // both bytes. In the NUL row, the document {"kind":"auto","id":"fenwit"} is 29 bytes long, at
    // offsets 0 to 28, so the NUL after it is reported at offset 29.
    return {
        {"one stray byte on stdout", "golden_list_empty", R"(printf 'x\n'; echo 'No live agents.' >&2)",
         R"(check_golden_stdout(output, "list_empty"))", "check_golden_stdout(",
         "assertion `left == right` failed\n  left: " + byte_list("x\n") + "\n right: []"},
        {"agents listed on stderr", "golden_list_empty", R"(echo 'No live agent' >&2)", R"("No live agents.")",
         check_contains, "list_empty stderr should contain 'No live agents.', got: No live agent\n"},
        {"psyche list message missing", "golden_list_psyches_empty", R"(echo 'no psyche agents.' >&2)",
         R"("No psyche agents.")", check_contains,
         "list_psyches_empty stderr should contain 'No psyche agents.', got: no psyche agents.\n"},
        {"invalid UTF-8 shown as U+FFFD", "golden_list_psyches_empty",
         R"(printf 'bad \377\376 No psyche\303 a\342\202gents' >&2)", R"("No psyche agents.")", check_contains,
         "list_psyches_empty stderr should contain 'No psyche agents.', got: bad " + std::string(replacement) +
             std::string(replacement) + " No psyche" + std::string(replacement) + " a" + std::string(replacement) +
             "gents"},
        {"unknown subcommand not named", "golden_unknown_cmd", R"(echo 'Usage: kivo live' >&2; exit 2)",
         R"(check_contains(err, "foobar")", check_contains,
         "unknown_cmd stderr should mention 'foobar', got: Usage: kivo live\n"},
        {"usage only in lower case", "golden_unknown_cmd", R"(echo "foobar: usage: kivo live" >&2; exit 2)",
         R"(contains(err, "unrecognized subcommand"))", check,
         "unknown_cmd stderr should contain usage info, got: foobar: usage: kivo live\n"},
        {"both fragments but exit code 1", "golden_unknown_cmd",
         R"(echo "error: unrecognized subcommand 'foobar'" >&2; echo Usage >&2; exit 1)",
         "runner::check_eq(output.exit_code(), 2,", check_eq,
         "assertion `left == right` failed: unknown subcommand should exit 2 (exit code 2 is the error code of the "
         "command-line parser)\n  left: 1\n right: 2"},
        {"pulse minimum missing", "golden_pulse_wait_too_short",
         R"(echo 'Minimum pulse period is 30 seconds' >&2; exit 1)", R"("Minimum pulse period is 60 seconds")",
         check_contains,
         "pulse_wait_too_short stderr should contain minimum period message, got: Minimum pulse period is 30 "
         "seconds\n"},
        {"no-context tag with underscore", "golden_psyche_download_none", R"(echo 'NO_CONTEXT:testid' >&2; exit 1)",
         R"("NO-CONTEXT:testid")", check_contains,
         "psyche_download_none stderr should contain 'NO-CONTEXT:testid', got: NO_CONTEXT:testid\n"},
        {"context not saved", "golden_context_save", "exit 0", "context-save should create", check,
         "context-save should create zeb/psyches/tracked/testid.md"},
        {"a directory where the context belongs", "golden_context_save",
         R"(mkdir -p "$ZEB_HOME/psyches/tracked/testid.md")", "runner::unwrap(read_text(saved))", "runner::unwrap(",
         "called `unwrap` on a result holding an error: Is a directory (os error 21)"},
        {"context not UTF-8", "golden_context_save",
         R"(mkdir -p "$ZEB_HOME/psyches/tracked" && printf 'inline-summary\377' > "$ZEB_HOME/psyches/tracked/testid.md")",
         "runner::unwrap(read_text(saved))", "runner::unwrap(",
         "called `unwrap` on a result holding an error: stream did not contain valid UTF-8"},
        {"context without the summary", "golden_context_save",
         R"(mkdir -p "$ZEB_HOME/psyches/tracked" && printf 'inline summary' > "$ZEB_HOME/psyches/tracked/testid.md")",
         R"(check_contains(text, "inline-summary")", check_contains,
         "context file should contain 'inline-summary', got: inline summary"},
        {"context not printed", "golden_psyche_download_exists", "echo 'test' ; echo 'context' >&2",
         R"(stdout_text(), "test context")", check_contains,
         "psyche_download_exists stdout should contain 'test context', got: test\n"},
        {"hyphenated tag for fork", "fork_no_context_exits_1", R"(echo 'NO-CONTEXT:ghost-src' >&2; exit 1)",
         R"("NO_CONTEXT:ghost-src")", check_contains,
         "fork_no_context stderr should contain 'NO_CONTEXT:ghost-src', got: NO-CONTEXT:ghost-src\n"},
        {"invalid source reported as missing context", "fork_invalid_src_id_rejected",
         R"(echo 'NO_CONTEXT:../etc/passwd' >&2; exit 1)", R"("INVALID_SRC:")", check_contains,
         "fork_invalid_src stderr should contain 'INVALID_SRC:', got: NO_CONTEXT:../etc/passwd\n"},
        {"fork that succeeds", "fork_invalid_src_id_rejected", "exit 0", "runner::check_eq(output.exit_code(), 1);",
         check_eq, "assertion `left == right` failed\n  left: 0\n right: 1"},
        {"answer without kind", "pick_spec_zero_agents_emits_prompt_new", R"(echo '{"options":[]}')",
         R"(Text{"prompt-new"})", check_eq, "assertion `left == right` failed\n  left: Null\n right: \"prompt-new\""},
        {"options not an array", "pick_spec_zero_agents_emits_prompt_new",
         R"(echo '{"kind":"prompt-new","options":{"label":"repo-bug-handler"}}')", R"("options array")", check_answer,
         "options array"},
        {"four starters", "pick_spec_zero_agents_emits_prompt_new",
         R"(echo '{"kind":"prompt-new","options":[{"label":"repo-bug-handler"},{},{},{}]}')", "top-3 starters",
         check_eq, "assertion `left == right` failed: prompt-new surfaces top-3 starters\n  left: 4\n right: 3"},
        {"wrong first starter", "pick_spec_zero_agents_emits_prompt_new",
         R"(echo '{"kind":"prompt-new","options":[{"label":7},{},{}]}')", R"(Text{"repo-bug-handler"})", check_eq,
         "assertion `left == right` failed\n  left: Number(7)\n right: \"repo-bug-handler\""},
        {"text before the document", "pick_spec_zero_agents_emits_prompt_new",
         R"(printf 'picking\n{"kind":"prompt-new"}\n')", R"("invalid JSON: ")", "runner::fail(",
         "invalid JSON: " + json_error("picking\n{\"kind\":\"prompt-new\"}") +
             " \xE2\x80\x94 stdout: picking\n{\"kind\":\"prompt-new\"}\n"},
        {"NUL and garbage after the auto document", "pick_spec_one_offline_agent_emits_auto",
         R"(printf '{"kind":"auto","id":"fenwit"}\000garbage\n')", R"("valid JSON on auto")", "parse_answer(",
         "valid JSON on auto: NUL byte at offset 29 is not JSON"},
        {"byte-order mark before the auto document", "pick_spec_one_offline_agent_emits_auto",
         R"(printf '\357\273\277{"kind":"auto","id":"fenwit"}\n')", R"("valid JSON on auto")", "parse_answer(",
         "valid JSON on auto: byte-order mark before the JSON value is not JSON"},
        {"auto answered as pick", "pick_spec_one_offline_agent_emits_auto", R"(echo '{"kind":"pick","id":"fenwit"}')",
         R"(Text{"auto"})", check_eq, "assertion `left == right` failed\n  left: String(\"pick\")\n right: \"auto\""},
        {"kind with control characters", "pick_spec_one_offline_agent_emits_auto",
         R"(echo '{"kind":"au\u0007to\u0085\u009b\u00a0","id":"fenwit"}')", R"(Text{"auto"})", check_eq,
         "assertion `left == right` failed\n  left: String(\"au\\u{7}to\\u{85}\\u{9b}\xC2\xA0\")\n right: \"auto\""},
        {"auto picks another agent", "pick_spec_one_offline_agent_emits_auto",
         R"(echo '{"kind":"auto","id":["fenwit"]}')", R"(Text{"fenwit"})", check_eq,
         "assertion `left == right` failed\n  left: Array [String(\"fenwit\")]\n right: \"fenwit\""},
        {"text after the auto document", "pick_spec_one_offline_agent_emits_auto",
         R"(printf '{"kind":"auto","id":"fenwit"}\ndone\n')", R"("valid JSON on auto")", "parse_answer(",
         "valid JSON on auto: " + json_error("{\"kind\":\"auto\",\"id\":\"fenwit\"}\ndone")},
        {"options in file order", three_agents.c_str(),
         R"(echo '{"kind":"pick","options":[{"label":"grumbo"},{"label":"fenwit"},{"label":"plixter"}]}')",
         R"(element(options, 0), "label"), Text{"fenwit"})", check_eq,
         "assertion `left == right` failed\n  left: String(\"grumbo\")\n right: \"fenwit\""},
        {"options not an array in pick", three_agents.c_str(), R"(echo '{"kind":"pick","options":null}')",
         R"("options array")", check_answer, "options array"},
        {"two options", three_agents.c_str(), R"(echo '{"kind":"pick","options":[{},{}]}')",
         "runner::check_eq(length(options), std::size_t{3});", check_eq,
         "assertion `left == right` failed\n  left: 2\n right: 3"},
        {"middle options swapped", three_agents.c_str(),
         R"(echo '{"kind":"pick","options":[{"label":"fenwit"},{"label":"grumbo"},{"label":"plixter"}]}')",
         R"(Text{"plixter"})", check_eq,
         "assertion `left == right` failed\n  left: String(\"grumbo\")\n right: \"plixter\""},
        {"description missing", three_agents.c_str(),
         R"(echo '{"kind":"pick","options":[{"label":"fenwit","description":3},{"label":"plixter"},{"label":"grumbo"}]}')",
         "string_at(described)", "string_at(", "called `unwrap` on an absent value"},
        {"description with a longer last word", three_agents.c_str(),
         R"(echo '{"kind":"pick","options":[{"label":"fenwit","description":"3 hours agone"},{"label":"plixter"},{"label":"grumbo"}]}')",
         R"(" ago")", check_answer, "description should end with ' ago': 3 hours agone"},
        {"description that is only ago", three_agents.c_str(),
         R"(echo '{"kind":"pick","options":[{"label":"fenwit","description":"ago"},{"label":"plixter"},{"label":"grumbo"}]}')",
         R"(" ago")", check_answer, "description should end with ' ago': ago"},
        {"error that is null", "pick_spec_resolve_invalid_id_returns_error",
         R"(echo '{"kind":"resolve","error":null,"options":[true,1.5,{}]}')", "check_answer(error.is_string()",
         check_answer,
         "invalid id should set error field; got Object {\"error\": Null, \"kind\": String(\"resolve\"), \"options\": "
         "Array [Bool(true), Number(1.5), Object {}]}"},
        {"error that is a number", "pick_spec_resolve_invalid_id_returns_error",
         R"(echo '{"kind":"resolve","error":22}')", "check_answer(error.is_string()", check_answer,
         "invalid id should set error field; got Object {\"error\": Number(22), \"kind\": String(\"resolve\")}"},
        {"resolve answered as auto", "pick_spec_resolve_invalid_id_returns_error",
         R"(echo '{"kind":"auto","error":"bad id"}')", R"(Text{"resolve"})", check_eq,
         "assertion `left == right` failed\n  left: String(\"auto\")\n right: \"resolve\""},
        {"resolve answer that is not JSON", "pick_spec_resolve_invalid_id_returns_error", "echo '{kind: resolve}'",
         R"("valid JSON on resolve")", "parse_answer(", "valid JSON on resolve: " + json_error("{kind: resolve}")},
        {"a signal instead of an exit code", "golden_list_empty", "kill -KILL $$", R"(run_golden(home, "list_empty")",
         "run_golden(", "assertion `left == right` failed: exit code mismatch for list_empty\n  left: -1\n right: 0"},
    };
}

TEST_F(LiveSuiteTest, FaultsFailTheirCaseAtTheRightCheck) {
    for (const auto& fault : later_check_faults()) {
        SCOPED_TRACE(fault.what);
        // Each fault has its own script and its own run of the suite, so the exit status and the
        // report belong to that fault alone.
        const auto run = run_case(write_tool(fault.tool), fault.test);
        expect_failure(run, fault.test, in_case(fault.test, fault.anchor, fault.callee), fault.message);
    }
}

// Answers that depart from the stand-in only in what the cases leave free.
TEST_F(LiveSuiteTest, AcceptableVariationsPass) {
    // These rows guard against checks that are too strict. In the row with blank lines, the second
    // and third options are the number 1 and null: the case asks for three options and the first
    // one's label, so the others may be anything.
    const struct {
        const char* what;
        const char* test;
        const char* tool;
    } variations[] = {
        {"usage without the parser's wording", "golden_unknown_cmd",
         R"(printf "'foobar'?\nUsage: kivo\n" >&2; exit 2)"},
        {"fragment between invalid bytes", "golden_list_psyches_empty", R"(printf '\377No psyche agents.\376' >&2)"},
        {"invalid source tag anywhere", "fork_invalid_src_id_rejected", R"(echo 'x INVALID_SRC:' >&2; exit 1)"},
        {"document between blank lines", "pick_spec_zero_agents_emits_prompt_new",
         R"(printf '\n \t{"kind":"prompt-new","options":[{"label":"repo-bug-handler"},1,null]}\r\n\n')"},
        {"empty error text", "pick_spec_resolve_invalid_id_returns_error", R"(echo '{"kind":"resolve","error":""}')"},
        {"any description ending in ago", three_agents.c_str(),
         R"(echo '{"kind":"pick","options":[{"label":"fenwit","description":"long ago"},{"label":"plixter"},{"label":"grumbo"}]}')"},
    };
    for (const auto& variation : variations) {
        SCOPED_TRACE(variation.what);
        expect_pass(run_case(write_tool(variation.tool), variation.test), variation.test);
    }
}

// Builds the same text that `seq 1 count` prints, with a newline after the last number too.
std::string numbered_lines(int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) {
        text += std::to_string(i) + '\n';
    }
    return text;
}

// `seq 1 400000` prints 2,688,895 bytes, far more than a pipe holds by default on Linux. The
// scripts fill both streams at once and end only when both writers are done, so a suite that read
// one stream to its end before the other would hang here.
TEST_F(LiveSuiteTest, MegabytesOnBothStreamsArriveWhole) {
    // The failure message carries all of standard error, in order.
    const auto failing = run_case(write_tool("seq 1 400000 & seq 1 400000 >&2; wait"), "golden_list_psyches_empty");
    expect_failure(failing, "golden_list_psyches_empty",
                   in_case("golden_list_psyches_empty", R"("No psyche agents.")", "check_contains("),
                   "list_psyches_empty stderr should contain 'No psyche agents.', got: " + numbered_lines(400000));

    // The fragment comes after megabytes on both streams.
    const auto passing =
        run_case(write_tool(R"(seq 1 500000 >&2 & seq 1 500000; wait; cat "$ZEB_HOME/psyches/tracked/testid.md")"),
                 "golden_psyche_download_exists");
    // The script waits for the background writer and then prints the context file that the case
    // placed in its sandbox. The text looked for is thus at the very end of standard output, and
    // output cut short would fail the case.
    expect_pass(passing, "golden_psyche_download_exists");
}

TEST_F(LiveSuiteTest, SandboxThatCannotBeCreatedFailsTheCase) {
    const auto run = run_case(KIVO_TOOL, "golden_list_empty", {{"TMPDIR", "/nonexistent/tmp"}});
    expect_failure(run, "golden_list_empty", in_case("golden_list_empty", "make_home()", "make_home("),
                   "called `unwrap` on a result holding an error: cannot make a sandbox home in `/nonexistent/tmp`: No "
                   "such file or directory (os error 2)");
}

TEST_F(LiveSuiteTest, OneFailingCaseLeavesTheOthersAlone) {
    const auto tool = write_tool(R"(case "$2" in list) exit 7 ;; esac; exec "$E2E_REAL_TOOL" "$@")");
    const auto run = run_suite(tool, specified_cases_only({"--test-threads", "4"}));
    EXPECT_NE(run.out.find("test result: FAILED. 13 passed; 1 failed;"), std::string::npos) << excerpt(run.out);
    expect_failure(run, "golden_list_empty", golden_run_location("golden_list_empty", "list_empty"),
                   "assertion `left == right` failed: exit code mismatch for list_empty\n  left: 7\n right: 0");
}

// A tool that writes into the suite's own home instead of the HOME it was
// given: every change of the real home's kivo paths is named on standard
// error with the case whose tool run was the only one going on, or with all
// that were; the report and the exit status stay those of the same fault
// writing elsewhere, and a clean run warns of nothing.
TEST_F(LiveSuiteTest, WritesIntoTheRealHomeAreNamedWithTheirCase) {
    // The scratch root, which holds the suite's working directory. The paths below lie beside the
    // sandbox root and not inside it, so files there are not counted as sandboxes left behind.
    const fs::path scratch = suite_cwd().parent_path();
    const fs::path home = scratch / "home";
    const fs::path zeb = scratch / "zeb";
    // context-save writes its summary into E2E_STATE, not into its sandbox,
    // so that its own case fails and the others pass.
    const auto tool = write_tool(R"SH(case "$2" in
  context-save) mkdir -p "$E2E_STATE/psyches/tracked" && printf %s "$4" >"$E2E_STATE/psyches/tracked/$3.md"; exit 0 ;;
esac
exec "$E2E_REAL_TOOL" "$@")SH");
    // Paths appear in the suite's warnings between backquotes.
    const auto shown = [](const fs::path& path) { return "`" + path.native() + "`"; };
    // This ending is definite because the runs compared with it use one worker; with several
    // workers, more than one tool run can be going on when a change is noticed.
    const std::string only = " outside the sandboxes during the tool run of golden_context_save, the only one going on";
    // The tool's `mkdir -p` makes every missing directory on the way, and each counts as a change
    // of its own. A state directory that did not exist gives four lines, outermost first: the
    // root, psyches, psyches/tracked and the file.
    const auto created_state = [&](const fs::path& root) {
        std::vector<std::string> lines;
        for (const auto* below : {"", "/psyches", "/psyches/tracked", "/psyches/tracked/testid.md"}) {
            lines.push_back(shown(root.native() + below) + " was created" + only);
        }
        return lines;
    };
    // Each row says where the tool writes, which directories exist beforehand and which changes
    // must be named. In the second row the directories are already there, so just two lines are
    // due: the innermost directory is modified by gaining an entry, and the file is created. The
    // last row is the control, with the same write in a place that is not watched.
    const struct {
        const char* what;
        fs::path state;  // where the tool writes its state
        std::optional<fs::path> zeb_home;
        std::vector<std::string> made_before;
        std::vector<std::string> warnings;
    } rows[] = {
        {"a new .zeb in HOME", home / ".zeb", std::nullopt, {}, created_state(home / ".zeb")},
        {"a new file in an existing .zeb",
         home / ".zeb",
         std::nullopt,
         {".zeb/psyches/tracked"},
         {shown(home / ".zeb/psyches/tracked") + " was modified" + only,
          shown(home / ".zeb/psyches/tracked/testid.md") + " was created" + only}},
        {"the suite's own ZEB_HOME", zeb, zeb, {}, created_state(zeb)},
        {"elsewhere: nothing watched", scratch / "elsewhere", zeb, {}, {}},
    };
    // Every run starts from an empty home and without the other two directories. Otherwise state
    // written for one row would make "was created" turn into something else in the next.
    const auto run_row = [&](const auto& row, std::vector<std::string> args, std::string_view explain) {
        for (const fs::path& dir : {home, zeb, scratch / "elsewhere"}) {
            fs::remove_all(dir);
        }
        fs::create_directory(home);
        for (const std::string& dir : row.made_before) {
            fs::create_directories(home / dir);
        }
        return run_suite(tool, std::move(args),
                         {{"HOME", home.native()},
                          {"ZEB_HOME", row.zeb_home ? row.zeb_home->native() : ""},
                          {"E2E_STATE", row.state.native()},
                          {"KIVO_TEST_EXPLAIN", std::string(explain)}});
    };
    // The same lines serve twice: with "warning: " as the whole of standard error, and with "note:
    // " inside the failing case's report.
    const auto warning_lines = [](const auto& row, std::string_view prefix) {
        std::string lines;
        for (const std::string& line : row.warnings) {
            lines += std::string(prefix) + line + "\n";
        }
        return lines;
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // With an innocent case that reads the state: only the writer is
        // named, in the warnings and in its failure's notes, before those of
        // its run.
        const auto run =
            run_row(row, {"--test-threads", "1", "--exact", "golden_context_save", "golden_list_psyches_empty"}, "1");
        EXPECT_EQ(run.exit_code, 101);
        EXPECT_NE(run.out.find("test result: FAILED. 1 passed; 1 failed;"), std::string::npos) << excerpt(run.out);
        // Compared as a whole, so a warning too many, such as one about the case that merely reads
        // the state, fails this as surely as a missing one.
        EXPECT_EQ(run.err, warning_lines(row, "warning: "));
        const std::string notes = warning_lines(row, "note: ");
        // Searching for the notes joined to the line about the tool's status checks their order
        // too: the notes about changes come directly before it.
        const auto at = run.out.find(notes + "note: the tool exited with status ");
        EXPECT_NE(at, std::string::npos) << excerpt(run.out);
        // Once, and never when nothing changed.
        EXPECT_EQ(run.out.find(notes.empty() ? "outside the sandboxes" : notes, notes.empty() ? 0 : at + 1),
                  std::string::npos)
            << excerpt(run.out);
    }

    // The whole suite: the report is that of the same fault writing where
    // nothing is watched, and standard error has the warnings besides.
    const auto watched = run_row(rows[0], specified_cases_only({"--test-threads", "1"}), "0");
    // The same tool and cases as the run above, with the write going to the unwatched place.
    // Comparing the two reports shows that noticing a change does not alter the result; the times
    // on the console are masked, as they differ between any two runs.
    const auto unwatched = run_row(rows[3], specified_cases_only({"--test-threads", "1"}), "0");
    EXPECT_EQ(watched.exit_code, 101);
    EXPECT_EQ(unwatched.exit_code, 101);
    EXPECT_NE(watched.out.find("test result: FAILED. 13 passed; 1 failed;"), std::string::npos) << excerpt(watched.out);
    EXPECT_EQ(runner::test_support::mask_console_times(watched.out),
              runner::test_support::mask_console_times(unwatched.out));
    // These two runs set the explain setting to "0" and get this hint on standard error. The rows
    // above set it to "1", which is why their standard error is expected without it.
    const std::string hint =
        "note: set KIVO_TEST_EXPLAIN=1 to show what the tool printed and how it ended, for each failure\n";
    EXPECT_EQ(watched.err, warning_lines(rows[0], "warning: ") + hint);
    EXPECT_EQ(unwatched.err, hint);

    // Several workers: the write is laid to the cases whose runs were going
    // on, golden_context_save among them.
    fs::remove_all(home);
    fs::create_directory(home);
    const auto several =
        run_suite(tool, specified_cases_only({"--test-threads", "4"}),
                  {{"HOME", home.native()}, {"ZEB_HOME", ""}, {"E2E_STATE", (home / ".zeb").native()}});
    EXPECT_EQ(several.exit_code, 101);
    EXPECT_NE(several.out.find("test result: FAILED. 13 passed; 1 failed;"), std::string::npos) << excerpt(several.out);
    // With four workers the write may be noticed while one or several tool runs are going on, so
    // both wordings are accepted. In the second one golden_context_save may stand anywhere in the
    // comma-separated list, but it has to be in it.
    const std::regex named("warning: `" + home.native() +
                           "/\\.zeb[^`]*` was created outside the sandboxes (during the tool run of "
                           "golden_context_save, the only one going on|while the tool runs of ([a-z0-9_]+, )*"
                           "golden_context_save(, [a-z0-9_]+)* were going on)\n");
    std::size_t warned = 0;
    for (std::sregex_iterator it(several.err.begin(), several.err.end(), named), end; it != end; ++it) {
        ++warned;
    }
    // One warning for each thing the tool made: .zeb, psyches, tracked and testid.md.
    EXPECT_EQ(warned, 4U) << several.err;

    // The stand-in itself writes only into its sandboxes: no warning, with
    // one worker or several.
    for (const char* threads : {"1", "4"}) {
        fs::remove_all(home);
        fs::create_directories(home / ".zeb/psyches/tracked");
        const auto clean = run_suite(KIVO_TOOL, specified_cases_only({"--test-threads", threads}),
                                     {{"HOME", home.native()}, {"ZEB_HOME", ""}});
        expect_pass(clean, "golden_context_save");
        EXPECT_EQ(clean.err, "") << threads << " workers";
    }
}

// An answer nested as deep as the JSON reader allows fails its case like any
// other wrong answer, with the whole value in the message; the other cases
// and the report are unharmed.
TEST_F(LiveSuiteTest, DeeplyNestedAnswerFailsOnlyItsCase) {
    // Must agree with the two widths of 50000 in the script below. There, printf pads an empty
    // string to that many blanks and tr turns each blank into a bracket.
    constexpr int depth = 50'000;
    const auto tool =
        write_tool(R"(if [ "$2" = pick-spec ] && grep -q 2026-05-10T14:00:00Z .claude/LIVE_AGENT_IDS.json; then
  printf '{"kind":"auto","id":'; printf '%50000s' '' | tr ' ' '['; printf '%50000s' '' | tr ' ' ']'; echo '}'
  exit 0
fi
exec "$E2E_REAL_TOOL" "$@")");
    const auto run = run_suite(tool, specified_cases_only({"--test-threads", "2"}));
    EXPECT_NE(run.out.find("test result: FAILED. 13 passed; 1 failed;"), std::string::npos) << excerpt(run.out);
    std::string nested;
    // Each level opens with "Array [" and closes with "]", so two levels read "Array [Array []]".
    // At full depth the expected value is 400,000 bytes long, and expect_failure demands all of
    // it.
    for (int i = 0; i < depth; ++i) nested += "Array [";
    nested.append(depth, ']');
    expect_failure(run, "pick_spec_one_offline_agent_emits_auto",
                   in_case("pick_spec_one_offline_agent_emits_auto", R"(Text{"fenwit"})"),
                   "assertion `left == right` failed\n  left: " + nested + "\n right: \"fenwit\"");
}

// With the keep setting on, a failing case's sandbox stays, named in its
// output, with what the case had put there, the command that ran the tool
// (which, run by a shell, ends as the tool did) and the tool's output bytes
// in two files beside it; the two fork cases run the tool in <home>/repo.
// Passing cases' sandboxes go as usual. A setting of 0 keeps nothing.
TEST_F(LiveSuiteTest, KeepSandboxKeepsOnlyTheFailingCasesSandbox) {
    // Needed before the first run: run_suite would otherwise report the sandboxes kept on purpose
    // as left behind.
    allow_kept_sandboxes();
    // Makes three cases fail: the list case with status 7 and the two fork cases with 9. The fork
    // branch gives 1 when it is not started in a directory called repo, so the saved command line
    // can reproduce status 9 only if it goes to the right directory first. The odd bytes and
    // quotes test that the output files are exact.
    const auto tool = write_tool(R"SH(case "$2" in
  list) printf 'out \377\n'; printf 'err\000 "q'"'"'d"' >&2; exit 7 ;;
  fork) [ "$(basename "$(pwd)")" = repo ] || exit 1; printf 'forked\n'; exit 9 ;;
esac
exec "$E2E_REAL_TOOL" "$@")SH");
    // The run with "0" comes first, while the sandbox root is still empty, so the emptiness check
    // below cannot be upset by sandboxes kept by the other run.
    const auto off = run_suite(tool, specified_cases_only({"--test-threads", "2"}), {{"KIVO_TEST_KEEP_SANDBOX", "0"}});
    EXPECT_NE(off.out.find("11 passed; 3 failed;"), std::string::npos) << excerpt(off.out);
    EXPECT_EQ(off.out.find("note: sandbox kept"), std::string::npos) << excerpt(off.out);
    EXPECT_TRUE(fs::is_empty(sandbox_root()));

    const auto run = run_suite(tool, specified_cases_only({"--test-threads", "2"}), {{"KIVO_TEST_KEEP_SANDBOX", "1"}});
    EXPECT_NE(run.out.find("11 passed; 3 failed;"), std::string::npos) << excerpt(run.out);
    // The five notes must stand on consecutive lines. A dot does not match a newline in this regex
    // syntax, so each group holds the rest of its own line: sandbox, status, command line, and the
    // files of standard output and standard error.
    const std::regex kept_block(
        "note: sandbox kept at (.*)\n"
        "note: the tool exited with status (.*)\n"
        "note: it ran as: (.*)\n"
        "note: its standard output is saved in (.*)\n"
        "note: its standard error is saved in (.*)\n");
    std::map<std::string, std::string> statuses;  // by sandbox
    for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), kept_block); it != std::sregex_iterator();
         ++it) {
        const std::smatch& block = *it;
        const fs::path sandbox = block[1].str();
        SCOPED_TRACE(sandbox.native());
        EXPECT_EQ(sandbox.parent_path(), sandbox_root());
        EXPECT_TRUE(fs::is_regular_file(sandbox / ".claude" / "settings.json"));
        EXPECT_EQ(block[4].str(), sandbox.native() + ".stdout");
        EXPECT_EQ(block[5].str(), sandbox.native() + ".stderr");
        statuses[sandbox.native()] = block[2].str();

        // The command line, run by a shell, ends as the tool did, with the
        // same output.
        ChildCommand again;
        again.program = "sh";
        // The command line is passed to the shell exactly as printed, which also tests its quoting
        // and that it sets up the directory and environment the tool needs.
        again.args = {"-c", block[3].str()};
        again.env = {{"E2E_REAL_TOOL", KIVO_TOOL}};
        const auto rerun = runner::platform::run_to_completion(again);
        ASSERT_TRUE(rerun.has_value()) << rerun.error().message();
        const auto& rerun_output = *rerun;
        // The reported status is text, so the number is turned into text for the comparison; a
        // rerun that ended without an exit code would show as -1.
        EXPECT_EQ(std::to_string(rerun_output.exit_code.value_or(-1)), block[2].str()) << block[3].str();
        EXPECT_EQ(runner::test_support::file_bytes(block[4].str()), text_of(rerun_output.out));
        EXPECT_EQ(runner::test_support::file_bytes(block[5].str()), text_of(rerun_output.err));
    }
    // Fatal, because the checks below assume all three failures. Since the map is keyed by
    // sandbox, it also shows that no two cases were given the same one.
    ASSERT_EQ(statuses.size(), 3u) << excerpt(run.out);
    std::multiset<std::string> codes;
    for (const auto& [sandbox, status] : statuses) codes.insert(status);
    // A multiset, since both fork cases end with 9 and a plain set would hide one of them.
    EXPECT_EQ(codes, (std::multiset<std::string>{"7", "9", "9"}));
    // The saved files hold the bytes of the runs in the suite.
    for (const auto& [sandbox, status] : statuses) {
        if (status == "7") {
            EXPECT_EQ(runner::test_support::file_bytes(sandbox + ".stdout"), "out \377\n");
            // The length is given because the text has a NUL inside, where a plain literal would
            // be cut short: three letters, the NUL, a blank and the five characters of the quoted
            // part make 10.
            EXPECT_EQ(runner::test_support::file_bytes(sandbox + ".stderr"), std::string("err\0 \"q'd\"", 10));
        } else {
            EXPECT_EQ(runner::test_support::file_bytes(sandbox + ".stdout"), "forked\n");
        }
    }
    // Nothing else stays: the three sandboxes and their two files each.
    EXPECT_EQ(std::distance(fs::directory_iterator(sandbox_root()), fs::directory_iterator()), 9);
    for (const auto& entry : fs::directory_iterator(sandbox_root())) fs::remove_all(entry.path());
}

// Records what the tool was given, then hands over to the real stand-in. The
// record is named after the sandbox, which is unique per run of the tool.
constexpr const char* recording_tool = R"SH(record="$E2E_RECORDS/$(basename "$HOME")"
{
  printf 'args=%s\n' "$*"
  printf 'HOME=%s\nUSERPROFILE=%s\nZEB_HOME=%s\n' "$HOME" "$USERPROFILE" "$ZEB_HOME"
  printf 'marker=%s\n' "$E2E_MARKER"
  printf 'cwd=%s\n' "$(pwd -P)"
  printf 'stdin=%s\n' "$(timeout 10 wc -c)"
  printf 'mode=%s\n' "$(stat -c %a "$HOME")"
  printf 'home=%s\n' "$(ls -A "$HOME" | tr '\n' ' ')"
  printf 'claude=%s\n' "$(ls -A "$HOME/.claude" | tr '\n' ' ')"
  printf 'zeb=%s\n' "$(cd "$ZEB_HOME" 2>/dev/null && find . | sort | tr '\n' ' ' || echo absent)"
  printf 'repo=%s\n' "$(cd "$HOME/repo" 2>/dev/null && find . | sort | tr '\n' ' ' || echo absent)"
} > "$record"
cp "$HOME/.claude/settings.json" "$record.settings"
if [ -f "$ZEB_HOME/psyches/tracked/testid.md" ]; then cp "$ZEB_HOME/psyches/tracked/testid.md" "$record.context"; fi
if [ -f .claude/LIVE_AGENT_IDS.json ]; then cp .claude/LIVE_AGENT_IDS.json "$record.registry"; fi
exec "$E2E_REAL_TOOL" "$@")SH";

using runner::test_support::file_bytes;

// What one run of the recording tool left behind: its "key=value" lines, and copies of up to three
// files. An absent optional means the tool did not find that file, which tests use to tell the
// cases apart; an empty file would give an empty string instead.
struct ToolRecord {
    std::map<std::string, std::string> values;
    std::optional<std::string> settings, context, registry;

    // Works on a const record and does not insert. An unknown key gives a fixed text that no
    // expectation uses, so a missing line shows up as an ordinary mismatch and not as an
    // exception. The reference stays valid because the text is static.
    const std::string& operator[](const std::string& key) const {
        static const std::string missing = "<missing>";
        const auto found = values.find(key);
        return found == values.end() ? missing : found->second;
    }
};

// Gathers the runs recorded in `dir`. Directory order is unspecified, so callers must not rely on
// the order of the result; they go by the recorded arguments.
std::vector<ToolRecord> read_records(const fs::path& dir) {
    std::vector<ToolRecord> records;
    for (const auto& entry : fs::directory_iterator(dir)) {
        // Tells the main records from the copies beside them. A record is named after its sandbox,
        // like ".tmpAb12Cd", and a single leading dot does not count as an extension, while
        // ".tmpAb12Cd.settings" has one.
        if (entry.path().has_extension()) {
            continue;
        }
        ToolRecord record;
        std::istringstream lines(file_bytes(entry.path()));
        for (std::string line; std::getline(lines, line);) {
            // Splits at the first equals sign, so later ones stay part of the value. The recorded
            // values must fit on one line, which is why the tool turns the newlines of its
            // listings into blanks.
            const auto equals = line.find('=');
            record.values[line.substr(0, equals)] = line.substr(equals + 1);
        }
        // Pairs each file ending with the member it fills, so the three copies are read by one
        // piece of code. The copies lie beside the record under its name plus the ending.
        for (auto [extension, field] :
             {std::pair{".settings", &ToolRecord::settings}, std::pair{".context", &ToolRecord::context},
              std::pair{".registry", &ToolRecord::registry}}) {
            const fs::path path = entry.path().native() + extension;
            if (fs::exists(path)) {
                record.*field = file_bytes(path);
            }
        }
        records.push_back(std::move(record));
    }
    return records;
}

using std::chrono::sys_seconds;

// Accepts exactly the form 2026-05-10T14:00:00Z, with nothing before or after it; other text gives
// no value, which the caller turns into a test failure that shows the registry.
std::optional<sys_seconds> parse_timestamp(const std::string& text) {
    static const std::regex form(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)Z)");
    std::smatch parts;
    if (!std::regex_match(text, parts, form)) {
        return std::nullopt;
    }
    // Every field is all digits, so none is negative.
    const auto number = [&](std::size_t i) { return std::stoi(parts[i].str()); };
    const std::chrono::year_month_day date{std::chrono::year(number(1)),
                                           std::chrono::month(static_cast<unsigned>(number(2))),
                                           std::chrono::day(static_cast<unsigned>(number(3)))};
    // Midnight UTC of the date plus the time of day. The result is in whole seconds, so
    // differences between two timestamps can be compared exactly.
    return sys_seconds(std::chrono::sys_days(date)) + std::chrono::hours(number(4)) + std::chrono::minutes(number(5)) +
           std::chrono::seconds(number(6));
}

// The argument is the path as it is written inside the JSON text, with its escapes already in
// place. The result is compared byte for byte, so the order of the keys and the absence of blanks
// are part of what is checked.
std::string expected_settings(const std::string& tool_in_settings) {
    return R"({"env":{"KIVO":")" + tool_in_settings + R"(","LIVE":")" + tool_in_settings + R"( live"},"hooks":{}})";
}

TEST_F(LiveSuiteTest, ToolRunsInItsSandboxWithTheSpecifiedEnvironment) {
    const auto tool = write_tool(recording_tool);
    // The clock is read before and after the run to bracket the moment at which the suite read it.
    // Both are rounded down to whole seconds, because the timestamps in the registry have no
    // fractions.
    const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const auto run = run_suite(tool, specified_cases_only(), {{"E2E_MARKER", "inherited"}});
    const auto after = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    EXPECT_EQ(run.exit_code, 0) << excerpt(run.out);
    EXPECT_NE(run.out.find("14 passed; 0 failed"), std::string::npos) << excerpt(run.out);

    const auto records = read_records(this->records());
    // The tool names a record after its sandbox, so fourteen records mean that no two runs shared
    // a home.
    ASSERT_EQ(records.size(), 14u);
    std::map<std::string, int> runs_by_args;
    const std::regex sandbox_name(R"(\.tmp[A-Za-z0-9]{6})");
    for (const auto& record : records) {
        const std::string& args = record["args"];
        SCOPED_TRACE(args);
        ++runs_by_args[args];
        const fs::path home = record["HOME"];
        EXPECT_EQ(home.parent_path(), sandbox_root());
        EXPECT_TRUE(std::regex_match(home.filename().native(), sandbox_name)) << home;
        EXPECT_EQ(record["USERPROFILE"], home.native());
        EXPECT_EQ(record["ZEB_HOME"], home.native() + "/.zeb");
        EXPECT_EQ(record["marker"], "inherited");
        // The tool counted the bytes on its standard input. Zero means that the input was at its
        // end at once; had it been left open, the tool's `timeout 10` would have stopped the count
        // and left this value empty instead of blocking the suite.
        EXPECT_EQ(record["stdin"], "0");
        EXPECT_EQ(record["mode"], "700");
        // The trailing blank is the final newline of the listing, turned into a blank by the
        // recording tool. The other listings end the same way.
        EXPECT_EQ(record["claude"], "settings.json ");
        EXPECT_EQ(record.settings, expected_settings(tool));

        // The fork and pick-spec cases start the tool in <home>/repo; the others leave it in the
        // suite's own working directory.
        const bool in_repo = args.starts_with("live fork ") || args.starts_with("live pick-spec");
        // The tool records its directory with `pwd -P`, which resolves symbolic links, so the
        // suite's directory is made canonical before the two are compared.
        EXPECT_EQ(record["cwd"], (in_repo ? home / "repo" : fs::canonical(suite_cwd())).native());
        // Two cases run "live psyche-download testid", and just one of them prepares a context
        // file. The copied file is what tells them apart here.
        if (record.context) {
            EXPECT_EQ(args, "live psyche-download testid");
            EXPECT_EQ(*record.context, "test context");
            EXPECT_EQ(record["home"], ".claude .zeb ");
            EXPECT_EQ(record["zeb"], ". ./psyches ./psyches/tracked ./psyches/tracked/testid.md ");
        } else {
            // ZEB_HOME names a directory that nothing has created yet.
            EXPECT_EQ(record["zeb"], "absent");
            EXPECT_EQ(record["home"], in_repo ? ".claude repo " : ".claude ");
        }
        if (!in_repo) {
            EXPECT_EQ(record["repo"], "absent");
        } else if (!record.registry) {
            // An empty repo directory: `find .` lists nothing but the directory itself. This is
            // what the fork cases and the pick-spec cases without a registry have.
            EXPECT_EQ(record["repo"], ". ");
        } else if (record.registry->find("grumbo") == std::string::npos) {
            EXPECT_EQ(
                *record.registry,
                R"({"version":2,"ids":[{"id":"fenwit","last_active":"2026-05-10T14:00:00Z"}],"last_used":"fenwit"})");
        } else {
            const std::regex three(
                R"RE(\{"version":2,"ids":\[\{"id":"grumbo","last_active":"([^"]*)"\},\{"id":"fenwit","last_active":"([^"]*)"\},\{"id":"plixter","last_active":"([^"]*)"\}\],"last_used":"fenwit"\})RE");
            std::smatch times;
            ASSERT_TRUE(std::regex_match(*record.registry, times, three)) << *record.registry;
            const auto grumbo = parse_timestamp(times[1].str());
            const auto fenwit = parse_timestamp(times[2].str());
            const auto plixter = parse_timestamp(times[3].str());
            ASSERT_TRUE(grumbo && fenwit && plixter) << *record.registry;
            // One reading of the clock, whole seconds, exact day lengths.
            EXPECT_GE(*fenwit, before - std::chrono::hours(3));
            EXPECT_LE(*fenwit, after - std::chrono::hours(3));
            // Fenwit was active 3 hours before the suite's clock reading, so plixter lies 3 + 21 =
            // 24 hours back and grumbo 3 + 117 = 120 hours, or 5 days. Exact differences hold only
            // if all three were computed from a single reading.
            EXPECT_EQ(*fenwit - *plixter, std::chrono::hours(21));
            EXPECT_EQ(*fenwit - *grumbo, std::chrono::hours(117));
        }
    }
    const std::map<std::string, int> expected_runs = {
        {"live list", 1},
        {"live list-psyches", 1},
        {"live foobar", 1},
        {"live pulse-wait 10", 1},
        {"live psyche-download testid", 2},
        {"live clear-psyche testid", 1},
        {"live context-save testid inline-summary", 1},
        {"live fork ghost-src ghost-new", 1},
        {"live fork ../etc/passwd safe-new", 1},
        {"live pick-spec", 3},
        {"live pick-spec --resolve ../etc/passwd", 1},
    };
    // The counts add up to the fourteen runs, so a case that ran the tool twice, or with other
    // arguments, would show here.
    EXPECT_EQ(runs_by_args, expected_runs);
}

TEST_F(LiveSuiteTest, SettingsHoldTheToolPathAsValidJson) {
    const struct {
        const char* what;
        const char* dir;            // holds the tool
        const char* in_settings;    // the same directory as the settings write it
        const char* decoded;        // and as JSON reads it back
    } cases[] = {
        {"plain path", "plain", "plain", "plain"},
        {"backslashes become slashes", R"(back\slash\dir)", "back/slash/dir", "back/slash/dir"},
        {"double quote escaped", R"(say "hi")", R"(say \"hi\")", R"(say "hi")"},
        {"control character escaped", "tab\there\x01", R"(tab\there\u0001)", "tab\there\x01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path base = sandbox_root().parent_path() / "tools";
        const auto tool = write_tool_at(base / c.dir / "kivo", recording_tool);
        expect_pass(run_case(tool, "golden_clear_psyche_none"), "golden_clear_psyche_none");

        const auto records = read_records(this->records());
        ASSERT_EQ(records.size(), 1u);
        // The raw comparison fixes the exact escaping; parsing the same text below shows that it
        // is valid JSON and gives back the intended path.
        EXPECT_EQ(records[0].settings, expected_settings(base.native() + "/" + c.in_settings + "/kivo"));
        const auto settings = nlohmann::json::parse(records[0].settings.value_or(""));
        EXPECT_EQ(settings.at("env").at("KIVO"), base.native() + "/" + c.decoded + "/kivo");
        EXPECT_EQ(settings.at("env").at("LIVE"), base.native() + "/" + c.decoded + "/kivo live");
        // Clears the records so that the next row again finds exactly one.
        for (const auto& entry : fs::directory_iterator(this->records())) {
            fs::remove(entry.path());
        }
    }
}

// A relative tool path names a file relative to the suite's working
// directory, also for the cases that run the tool in a directory of their
// own; a bare name is found on PATH. Every case runs that one tool, and
// settings.json holds the path the cases ran.
TEST_F(LiveSuiteTest, RelativeAndBareToolPathsRunTheSameToolEverywhere) {
    const fs::path bin = sandbox_root().parent_path() / "bin";
    write_tool_at(bin / "my-kivo", recording_tool);
    // The directory is put in front of the existing PATH instead of replacing it, since the
    // recording script still has to find commands such as cp, find and stat.
    const std::string path_with_bin = bin.native() + ":" + runner::process_env("PATH").value_or("/usr/bin:/bin");
    const struct {
        const char* value;
        std::vector<std::pair<std::string, std::string>> env;
        std::string in_settings;
    } cases[] = {
        {"../bin/my-kivo", {}, (suite_cwd() / "../bin/my-kivo").native()},
        {"./../bin/my-kivo", {}, (suite_cwd() / "../bin/my-kivo").native()},
        {"my-kivo", {{"PATH", path_with_bin}}, "my-kivo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The whole suite is run because the risk lies in the cases that start the tool in their
        // own directory: there a relative path passed on as it is would be looked up from the
        // wrong place.
        const auto run = run_suite(c.value, {"--test-threads", "2"}, c.env);
        EXPECT_EQ(run.exit_code, 0) << excerpt(run.out);
        EXPECT_NE(run.out.find("test result: ok. " + e2e::live_case_count() + " passed;"), std::string::npos)
            << excerpt(run.out);
        const auto records = read_records(this->records());
        // As many records as cases: the one script was run once for each case, and no case quietly
        // used another tool.
        EXPECT_EQ(records.size(), e2e::live_cases().size());
        for (const auto& record : records) {
            // A relative path is recorded joined to the suite's working directory, with the ".."
            // still in it, and a leading "./" is dropped. A bare name stays bare, because it is
            // looked up on PATH.
            EXPECT_EQ(record.settings, expected_settings(c.in_settings));
        }
        for (const auto& entry : fs::directory_iterator(this->records())) {
            fs::remove(entry.path());
        }
    }
}

TEST_F(LiveSuiteTest, RegistrySpansMatchTheSource) {
    // The JSON listing is an unstable option and is enabled for this run through the environment.
    // Listing runs no case, so no tool is given.
    const auto run = run_suite(std::nullopt, {"-Z", "unstable-options", "--list", "--format", "json"},
                               {{std::string(runner::env::allow_unstable), "1"}});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::vector<std::string> names;
    std::istringstream events(run.out);
    for (std::string line; std::getline(events, line);) {
        auto event = nlohmann::json::parse(line);
        // The stream also carries other kinds of events, which have no source position to compare.
        if (event.value("event", "") != "discovered") {
            continue;
        }
        const auto name = event["name"].get<std::string>();
        names.push_back(name);
        SCOPED_TRACE(name);
        const std::string definition = "RUNNER_CASE(" + name + ")";
        const auto& lines = suite_source_lines();
        // The definition must stand at the start of a line, so a mention of it in a comment or
        // further along a line is not taken for it.
        const auto line_at =
            std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(definition); });
        ASSERT_NE(line_at, lines.end());
        const auto line_number = static_cast<std::size_t>(line_at - lines.begin()) + 1;
        // Columns are 1-based and the end is one past the name. In
        // "RUNNER_CASE(golden_list_empty)" the name starts at index 12, which is column 13, and
        // its 17 characters put the end at column 30.
        const auto column = line_at->find(name) + 1;
        EXPECT_EQ(event["source_path"], std::string(suite_source));
        EXPECT_EQ(event["start_line"], line_number);
        EXPECT_EQ(event["start_col"], column);
        EXPECT_EQ(event["end_line"], line_number);
        EXPECT_EQ(event["end_col"], column + name.size());
        EXPECT_EQ(event["ignore"], false);
    }
    // The machine-readable listing and the plain one must give the same names in the same order,
    // and that order is sorted.
    EXPECT_EQ(names, e2e::live_cases());
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

// The same suite built to read its golden files from a directory of the build
// tree (tests/CMakeLists.txt), where these tests write them.
class GoldenStoreTest : public LiveSuiteTest {
protected:
    // This build lies beside the ordinary one. Tests that change golden files must pass it to
    // run_suite or run_case; the default suite does not read the directory they write.
    static std::string probe() { return (fs::path(LIVE_TESTS).parent_path() / "live_tests_golden_probe").native(); }
    // One fixed directory in the build tree, not part of the per-test scratch. A test must
    // therefore set it up before running the suite, and two tests that use it must not run at the
    // same time.
    static fs::path golden_dir() {
        return fs::path(LIVE_TESTS).parent_path() / "golden_probe" / "tests" / "golden" / "live";
    }

    // The project's golden files, with `name` holding `content` instead, or
    // missing when `content` is absent.
    static void write_golden(const std::string& name, const std::optional<std::string>& content) {
        // Starts again from the project's files on each call, so changes do not add up: a second
        // call undoes the first. That also keeps one test's leftovers away from the next.
        fs::remove_all(golden_dir());
        fs::create_directories(golden_dir());
        fs::copy(fs::path(E2E_DIR) / ".." / "tests" / "golden" / "live", golden_dir());
        fs::remove(golden_dir() / name);
        if (content) {
            std::ofstream(golden_dir() / name, std::ios::binary) << *content;
        }
    }
};

TEST_F(GoldenStoreTest, ExitCodeFilesParse) {
    // Each file content is paired with a tool that ends in just that status, so a pass proves the
    // parsed value and not merely that parsing worked. A sign, leading zeros and surrounding white
    // space are accepted, Unicode white space included. The code -1 stands for a tool ended by a
    // signal. The last literal is split so that its "3" is not read as part of the hex escape
    // before it.
    const struct {
        const char* content;
        const char* tool;
    } accepted[] = {
        {"0\n", "exit 0"},
        {" -1 ", "kill -KILL $$"},
        {"+2", "exit 2"},
        {"007", "exit 7"},
        {"\t\r\n 0 \r\n\x0b\x0c", "exit 0"},
        {"\xC2\xA0\xE3\x80\x80"
         "3\xE2\x80\xA9\xC2\x85",
         "exit 3"},  // NBSP, U+3000, U+2029, U+0085
    };
    for (const auto& a : accepted) {
        SCOPED_TRACE(a.content);
        write_golden("clear_psyche_none.exitcode", a.content);
        expect_pass(run_case(write_tool(a.tool), "golden_clear_psyche_none", {}, probe()), "golden_clear_psyche_none");
    }

    const auto mismatch = golden_run_location("golden_clear_psyche_none", "clear_psyche_none");
    // The limits of a signed 32-bit number still parse: the case fails at the comparison, with the
    // full value on the right, and not with a parse error.
    for (const auto* extreme : {"2147483647", "-2147483648"}) {
        write_golden("clear_psyche_none.exitcode", extreme);
        expect_failure(
            run_case(write_tool("exit 0"), "golden_clear_psyche_none", {}, probe()), "golden_clear_psyche_none",
            mismatch,
            "assertion `left == right` failed: exit code mismatch for clear_psyche_none\n  left: 0\n right: " +
                std::string(extreme));
    }
}

TEST_F(GoldenStoreTest, MalformedExitCodeFilesFailWithTheParseError) {
    // The counterparts of the accepted contents. One step beyond either limit gives an overflow.
    // Digits are read from the left, so "99999999999x" overflows before its bad last character is
    // reached, while a lone sign or an inner blank is an invalid digit.
    const struct {
        const char* content;
        const char* kind;
    } rejected[] = {
        {"", "Empty"},
        {" \n\t\r\n", "Empty"},
        {"1.0", "InvalidDigit"},
        {"0x1", "InvalidDigit"},
        {"+", "InvalidDigit"},
        {"-", "InvalidDigit"},
        {"+-1", "InvalidDigit"},
        {"1 2", "InvalidDigit"},
        {"\xE2\x80\x8B"
         "0",
         "InvalidDigit"},  // a zero-width space is no white space
        {"2147483648", "PosOverflow"},
        {"99999999999x", "PosOverflow"},
        {"-2147483649", "NegOverflow"},
    };
    const auto location = golden_run_location("golden_clear_psyche_none", "clear_psyche_none");
    for (const auto& r : rejected) {
        SCOPED_TRACE(r.content);
        write_golden("clear_psyche_none.exitcode", r.content);
        expect_failure(
            run_case(write_tool("exit 0"), "golden_clear_psyche_none", {}, probe()), "golden_clear_psyche_none",
            location,
            std::string("called `unwrap` on a result holding an error: ParseIntError { kind: ") + r.kind + " }");
    }
}

TEST_F(GoldenStoreTest, UnreadableGoldenFilesNameThePath) {
    const auto exitcode = (golden_dir() / "clear_psyche_none.exitcode").native();
    const auto location = golden_run_location("golden_clear_psyche_none", "clear_psyche_none");

    write_golden("clear_psyche_none.exitcode", std::nullopt);
    expect_failure(run_case(write_tool("exit 0"), "golden_clear_psyche_none", {}, probe()), "golden_clear_psyche_none",
                   location, "Failed to read " + exitcode + ": No such file or directory (os error 2)");

    // The digit alone would parse; the byte after it is not valid UTF-8, so the file is refused as
    // text before any number is read.
    write_golden("clear_psyche_none.exitcode", "0\xff\n");
    expect_failure(run_case(write_tool("exit 0"), "golden_clear_psyche_none", {}, probe()), "golden_clear_psyche_none",
                   location, "Failed to read " + exitcode + ": stream did not contain valid UTF-8");
}

TEST_F(GoldenStoreTest, StandardOutputIsComparedByteForByte) {
    // `out` is placed in the script as the format of its printf, so escapes are written with
    // doubled backslashes here and turned into bytes by the shell: "a\\r\\n" prints the bytes 97,
    // 13 and 10. The message on standard error satisfies the case's later check, so only the exit
    // code or the output can make it fail.
    const auto tool = [&](const char* out, int code) {
        return write_tool("printf '" + std::string(out) + "'; echo 'No live agents.' >&2; exit " +
                          std::to_string(code));
    };
    const auto compare =
        in_case("golden_list_empty", R"(check_golden_stdout(output, "list_empty"))", "check_golden_stdout(");

    // An empty output against a single newline: no line end is added or trimmed before comparing.
    write_golden("list_empty.stdout", "\n");
    expect_failure(run_case(tool("", 0), "golden_list_empty", {}, probe()), "golden_list_empty", compare,
                   "assertion `left == right` failed\n  left: []\n right: [10]");

    write_golden("list_empty.stdout", "a\n");
    expect_failure(run_case(tool("a\\r\\n", 0), "golden_list_empty", {}, probe()), "golden_list_empty", compare,
                   "assertion `left == right` failed\n  left: [97, 13, 10]\n right: [97, 10]");
    expect_pass(run_case(tool("a\\n", 0), "golden_list_empty", {}, probe()), "golden_list_empty");

    // Without a matching exit code the golden output is never read.
    write_golden("list_empty.stdout", std::nullopt);
    // The stdout file is missing, yet the failure reported is the exit code mismatch. That can
    // only be so if the code is compared first and ends the case.
    expect_failure(run_case(tool("", 3), "golden_list_empty", {}, probe()), "golden_list_empty",
                   golden_run_location("golden_list_empty", "list_empty"),
                   "assertion `left == right` failed: exit code mismatch for list_empty\n  left: 3\n right: 0");
    expect_failure(
        run_case(tool("", 0), "golden_list_empty", {}, probe()), "golden_list_empty", compare,
        "Failed to read " + (golden_dir() / "list_empty.stdout").native() + ": No such file or directory (os error 2)");
}

// KIVO_TEST_UPDATE_GOLDEN against the suite that reads its golden files from
// the build tree: an intended change rewrites exactly the files that differ.
class GoldenUpdateTest : public GoldenStoreTest {
protected:
    using Files = std::map<std::string, std::string>;

    // A fixed time given to all golden files before an update, so that a later write shows even
    // when it leaves the same bytes. It is a whole number of hours, so file systems that store
    // times coarsely give it back unchanged.
    static constexpr auto untouched_time = fs::file_time_type(std::chrono::hours(24 * 365 * 30));

    // The project's golden files, each override holding its text instead or
    // missing when it has none, all with one old modification time.
    static Files reset_golden(const std::map<std::string, std::optional<std::string>>& overrides) {
        // Lays out the directory anew and returns the content of every file after the overrides,
        // which a test can adjust to what it expects. An override without a text removes the file,
        // and such a file is missing from the returned map as well.
        fs::remove_all(golden_dir());
        fs::create_directories(golden_dir());
        fs::copy(fs::path(E2E_DIR) / ".." / "tests" / "golden" / "live", golden_dir());
        for (const auto& [name, content] : overrides) {
            fs::remove(golden_dir() / name);
            if (content) std::ofstream(golden_dir() / name, std::ios::binary) << *content;
        }
        Files files;
        for (const auto& entry : fs::directory_iterator(golden_dir())) {
            // Set after the overrides are written, since writing would change the time again;
            // reading the file afterwards leaves its modification time alone.
            fs::last_write_time(entry.path(), untouched_time);
            files[entry.path().filename().native()] = runner::test_support::file_bytes(entry.path());
        }
        return files;
    }

    // The same snapshot as reset_golden returns, but without touching the files, so
    // expect_untouched_but still works after it. Comparing whole maps also finds files that were
    // added or removed.
    static Files golden_files() {
        Files files;
        for (const auto& entry : fs::directory_iterator(golden_dir())) {
            files[entry.path().filename().native()] = runner::test_support::file_bytes(entry.path());
        }
        return files;
    }

    // Every golden file not in `changed` still has its old time.
    static void expect_untouched_but(const std::set<std::string>& changed) {
        // Finds files rewritten with the bytes they already had, which comparing contents cannot
        // show. It sees just the files that exist, so it goes together with a comparison of
        // golden_files.
        for (const auto& entry : fs::directory_iterator(golden_dir())) {
            const std::string name = entry.path().filename().native();
            if (!changed.contains(name)) {
                EXPECT_EQ(fs::last_write_time(entry.path()), untouched_time) << name << " was touched";
            }
        }
    }

    // A tool that does what `cases` says for the subcommands it names
    // (a shell `case` body on $2) and is the built stand-in otherwise.
    std::string tool_for(std::string_view cases) {
        return write_tool("case \"$2\" in " + std::string(cases) + " esac; exec \"$E2E_REAL_TOOL\" \"$@\"");
    }

    // The arguments that run exactly the golden cases of `launches`.
    static std::vector<std::string> golden_cases(std::vector<std::string> more) {
        more.emplace_back("--exact");
        for (const CaseLaunch& launch : launches) {
            if (std::string_view(launch.test).starts_with("golden_")) more.emplace_back(launch.test);
        }
        return more;
    }
    // Has to equal the number of `launches` rows whose name begins with "golden_", which
    // golden_cases selects.
    static constexpr std::size_t golden_case_count = 8;

    SuiteRun run_update(const std::string& tool, std::vector<std::string> args,
                        std::vector<std::pair<std::string, std::string>> env = {}) {
        // Update runs go to the probe build, so the files rewritten are those in the build tree
        // and not the project's own.
        env.emplace_back(runner::env::update_golden, "1");
        return run_suite(tool, std::move(args), env, probe());
    }
};

TEST_F(GoldenUpdateTest, AnIntendedChangeRewritesExactlyTheFilesThatDiffer) {
    // `changed` lists just the files that must be rewritten; the rest must keep bytes and time.
    // Worked example: "a\nb\nc\n" has 6 bytes and the new output "a\nB\nc\nd\n" has 8; B replaces
    // b and d is new, hence "6 -> 8 bytes, +2 -1 lines". "agents: none" without a line end is 12
    // bytes and still counts as one line. A value that agrees in another form, such as "+0 " for
    // 0, is no difference.
    const struct {
        const char* what;
        std::map<std::string, std::optional<std::string>> golden;
        const char* cases;
        Files changed;  // the files rewritten, with their new bytes
        const char* err;
    } rows[] = {
        {"a new exit code and an output without a final line end",
         {},
         R"(list) printf 'agents: none'; echo 'No live agents.' >&2; exit 3 ;;)",
         {{"list_empty.exitcode", "3\n"}, {"list_empty.stdout", "agents: none"}},
         "updated tests/golden/live/list_empty.exitcode: 0 -> 3\n"
         "updated tests/golden/live/list_empty.stdout: 0 -> 12 bytes, +1 -0 lines\n"
         "updated 2 golden files; `git diff tests/golden` shows the changes\n"},
        {"the output alone, one line changed and one added",
         {{"list_empty.stdout", "a\nb\nc\n"}},
         R"(list) printf 'a\nB\nc\nd\n'; echo 'No live agents.' >&2 ;;)",
         {{"list_empty.stdout", "a\nB\nc\nd\n"}},
         "updated tests/golden/live/list_empty.stdout: 6 -> 8 bytes, +2 -1 lines\n"
         "updated 1 golden file; `git diff tests/golden` shows the changes\n"},
        {"an exit code file keeps its line end",
         {{"pulse_wait_too_short.exitcode", " 1\r\n"}},
         R"(pulse-wait) echo 'Minimum pulse period is 60 seconds' >&2; exit 2 ;;)",
         {{"pulse_wait_too_short.exitcode", "2\r\n"}},
         "updated tests/golden/live/pulse_wait_too_short.exitcode: 1 -> 2\n"
         "updated 1 golden file; `git diff tests/golden` shows the changes\n"},
        {"missing and malformed files are written",
         {{"list_empty.stdout", std::nullopt}, {"clear_psyche_none.exitcode", "zero\n"}},
         R"(list) echo 'none'; echo 'No live agents.' >&2 ;;)",
         {{"list_empty.stdout", "none\n"}, {"clear_psyche_none.exitcode", "0\n"}},
         "updated tests/golden/live/clear_psyche_none.exitcode: malformed -> 0\n"
         "updated tests/golden/live/list_empty.stdout: none -> 5 bytes, +1 -0 lines\n"
         "updated 2 golden files; `git diff tests/golden` shows the changes\n"},
        {"files that agree in another form are left alone",
         {{"list_empty.exitcode", "+0 \n"}, {"context_save.exitcode", "00"}},
         "",
         {},
         "no golden file updated\n"},
    };
    // The rows alternate between one worker and several; the first runs
    // with both.
    std::size_t at = 0;
    for (const auto& row : rows) {
        const std::string tool = tool_for(row.cases);
        // The first row runs with 1 and with 4 workers; after that odd rows use 4 and even rows 1.
        const std::vector<const char*> workers =
            at == 0 ? std::vector<const char*>{"1", "4"} : std::vector<const char*>{at % 2 == 0 ? "1" : "4"};
        for (const char* threads : workers) {
            SCOPED_TRACE(std::string(row.what) + ", --test-threads " + threads);
            // Laid out afresh for every worker count, because the previous run has already
            // rewritten the files.
            Files expected = reset_golden(row.golden);
            const SuiteRun updated = run_update(tool, golden_cases({"--test-threads", threads}));
            EXPECT_EQ(updated.exit_code, 0) << excerpt(updated.out) << updated.err;
            EXPECT_NE(updated.out.find(std::to_string(golden_case_count) + " passed; 0 failed"), std::string::npos)
                << excerpt(updated.out);
            // The summary is compared whole, so its lines must come in the same order whether one
            // worker or several found the differences.
            EXPECT_EQ(updated.err, row.err);
            std::set<std::string> changed;
            for (const auto& [name, bytes] : row.changed) {
                // Turns the snapshot from before the run into the expected state after it; a file
                // that was missing is added by the same assignment.
                expected[name] = bytes;
                changed.insert(name);
            }
            EXPECT_EQ(golden_files(), expected);
            expect_untouched_but(changed);

            // The rewritten files hold: the next run passes without the
            // setting, and (once) a second update changes nothing.
            const SuiteRun again = run_suite(tool, golden_cases({"--test-threads", threads}), {}, probe());
            EXPECT_EQ(again.exit_code, 0) << excerpt(again.out);
            EXPECT_EQ(again.err, "");
            if (at == 0) {
                // The first update gave the rewritten files new times. They are all set back, so
                // that any write by the second update can be seen.
                for (const auto& entry : fs::directory_iterator(golden_dir())) {
                    fs::last_write_time(entry.path(), untouched_time);
                }
                const SuiteRun twice = run_update(tool, golden_cases({"--test-threads", threads}));
                EXPECT_EQ(twice.exit_code, 0);
                EXPECT_EQ(twice.err, "no golden file updated\n");
                expect_untouched_but({});
            }
        }
        ++at;
    }
}

TEST_F(GoldenUpdateTest, AnInlineExpectationStillFailsAndPointsAtItsLine) {
    reset_golden({});
    // The script changes the exit code and the output, and leaves out the message on standard
    // error that the case demands in its own source. The first two are golden values and are
    // updated; the third is written inline and must still fail.
    const std::string tool = tool_for(R"(list) echo 'agents: none'; exit 4 ;;)");
    const std::string inline_check = in_case("golden_list_empty", "No live agents.", "check_contains(");
    // The explain setting is on so that the notes below the failure are printed in the report.
    const SuiteRun run = run_update(tool, {"--exact", "golden_list_empty"}, {{std::string(runner::env::explain), "1"}});
    expect_failure(run, "golden_list_empty", inline_check, "list_empty stderr should contain 'No live agents.', got: ");
    EXPECT_NE(run.out.find("\nnote: KIVO_TEST_UPDATE_GOLDEN rewrites golden files only; the expectation that "
                           "failed is written at tests/live_tests.cpp:" +
                           inline_check + ": change it there if the new behaviour is intended\n"),
              std::string::npos)
        << excerpt(run.out);
    // The golden files were brought up to date all the same.
    EXPECT_EQ(run.err,
              "updated tests/golden/live/list_empty.exitcode: 0 -> 4\n"
              "updated tests/golden/live/list_empty.stdout: 0 -> 13 bytes, +1 -0 lines\n"
              "updated 2 golden files; `git diff tests/golden` shows the changes\n");
    EXPECT_EQ(runner::test_support::file_bytes(golden_dir() / "list_empty.stdout"), "agents: none\n");

    // Without the setting, no such note.
    const SuiteRun plain =
        run_suite(tool, {"--exact", "golden_list_empty"}, {{std::string(runner::env::explain), "1"}}, probe());
    // By now the golden files hold status 4 and the new output, so without the update setting the
    // case again fails at its inline check, this time without the advice.
    EXPECT_EQ(plain.exit_code, 101);
    EXPECT_EQ(plain.out.find("KIVO_TEST_UPDATE_GOLDEN"), std::string::npos) << excerpt(plain.out);
}

// A tool ended by a signal leaves every golden file as it was: its case
// fails and says why.
TEST_F(GoldenUpdateTest, ACrashIsNotRecorded) {
    const Files before = reset_golden({});
    // `$$` is the script's own process, so the tool itself is ended by the signal and has no exit
    // status that could be recorded.
    const std::string tool = tool_for(R"(list) kill -SEGV $$ ;;)");
    const SuiteRun run = run_update(tool, {"--exact", "golden_list_empty"});
    EXPECT_EQ(run.exit_code, 101);
    EXPECT_NE(run.out.find("KIVO_TEST_UPDATE_GOLDEN takes only a run that exited: the tool was ended by a signal, so "
                           "the golden files of list_empty stay as they are\n"),
              std::string::npos)
        << excerpt(run.out);
    // Only the beginning is compared, as this run does not set the explain setting and more text
    // may follow for the failed case.
    EXPECT_TRUE(run.err.starts_with("no golden file updated\n")) << run.err;
    EXPECT_EQ(golden_files(), before);
    expect_untouched_but({});
}

TEST_F(GoldenUpdateTest, RefusesBeforeAnyCaseWhereAnUpdateCannotBeTrusted) {
    const std::string dir = golden_dir().native();
    // The error names the directory and gives the system's own reason, which is what differs
    // between the read-only and the missing directory.
    const auto dir_error = [&](std::string_view error) {
        return "error: KIVO_TEST_UPDATE_GOLDEN is set, but the golden files in `" + dir +
               "` cannot be written: " + std::string(error) + "\n";
    };
    // A row with an empty `err` must run normally. That covers the CI values false, 0, Off and the
    // empty one, which count as not being in CI; the other rows must stop with exactly the text
    // given. The two flags change the directory itself and not the environment.
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> env;
        std::string err;  // empty: the run goes ahead
        bool read_only = false;
        bool missing = false;
    } rows[] = {
        {"CI=true",
         {{"CI", "true"}},
         "error: KIVO_TEST_UPDATE_GOLDEN is set, and so is CI (`true`): golden files are not updated in CI, where an "
         "update would hide a regression\n"},
        {"CI=1",
         {{"CI", "1"}},
         "error: KIVO_TEST_UPDATE_GOLDEN is set, and so is CI (`1`): golden files are not updated in CI, where an "
         "update would hide a regression\n"},
        {"CI=false", {{"CI", "false"}}, ""},
        {"CI=0", {{"CI", "0"}}, ""},
        {"CI=Off", {{"CI", "Off"}}, ""},
        {"CI empty", {{"CI", ""}}, ""},
        {"a build engine's runfiles",
         {{"TEST_SRCDIR", "/nowhere/runfiles"}},
         "error: KIVO_TEST_UPDATE_GOLDEN is set under a build engine, whose golden files are copies: run the suite "
         "itself to update them\n"},
        {"a build engine's shard",
         {{"TEST_TOTAL_SHARDS", "1"}, {"TEST_SHARD_INDEX", "0"}},
         "error: KIVO_TEST_UPDATE_GOLDEN is set under a build engine, whose golden files are copies: run the suite "
         "itself to update them\n"},
        {"a read-only golden directory", {}, dir_error("Permission denied (os error 13)"), true},
        {"no golden directory", {}, dir_error("No such file or directory (os error 2)"), false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const Files before = reset_golden({});
        e2e::Env env = row.env;
        env.emplace_back(runner::env::update_golden, "1");
        // Only the settings of the row reach the suite.
        runner::platform::ChildCommand command =
            e2e::child_command({.program = probe(),
                                .args = {"--exact", "golden_unknown_cmd", "--color", "never"},
                                .home = suite_home(),
                                .env = std::move(env)});
        // Root writes into a read-only directory: an ordinary user does not.
        if (row.read_only && ::geteuid() == 0) {
            // setpriv runs the suite as another user, so the program's path becomes the first
            // argument after its options. The path has to be copied into the arguments before the
            // next line replaces it.
            command.args.insert(command.args.begin(),
                                {"--reuid=nobody", "--regid=nogroup", "--clear-groups", command.program});
            command.program = "setpriv";
        }
        if (row.read_only) fs::permissions(golden_dir(), fs::perms(0555));
        if (row.missing) fs::remove_all(golden_dir());
        const auto result = runner::platform::run_to_completion(command);
        // Restored before the assertion, which may leave the test: without write permission an
        // ordinary user could not remove the files, and the next reset of the directory would
        // fail.
        if (row.read_only) fs::permissions(golden_dir(), fs::perms(0755));
        ASSERT_TRUE(result.has_value()) << result.error().message();
        if (row.err.empty()) {
            EXPECT_EQ(result->exit_code, 0) << text_of(result->err);
            EXPECT_NE(text_of(result->out).find("test golden_unknown_cmd ... ok\n"), std::string::npos);
            EXPECT_EQ(text_of(result->err), "no golden file updated\n");
        } else {
            EXPECT_EQ(result->exit_code, 101);
            // An empty report shows that the refusal came before any case was started, not after
            // some had run.
            EXPECT_EQ(text_of(result->out), "");
            EXPECT_EQ(text_of(result->err), row.err);
        }
        // With the directory gone there is nothing to read, and listing it would throw.
        if (!row.missing) {
            EXPECT_EQ(golden_files(), before);
        }
    }

    // A listing runs no case, and is never refused.
    const SuiteRun listed =
        run_suite(std::nullopt, {"--list"}, {{"KIVO_TEST_UPDATE_GOLDEN", "1"}, {"CI", "true"}}, probe());
    // The same settings that stop an ordinary run are both present here, so a clean listing shows
    // that the check is made only when cases are to run.
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(listed.err, "");
}

}  // namespace
