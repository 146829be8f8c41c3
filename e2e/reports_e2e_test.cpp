// The machine-readable reports of whole runs of the live suite: JSON event
// streams and JUnit documents for passing, failing, ignored, time-limited and
// filtered runs, and the JSON listing. Every JSON line must parse and every
// JUnit document must satisfy xmllint; times, thread ids and source
// locations vary between runs and are masked before comparing.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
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
#include "runner/run/options.hpp"
#include "runner/testing/files.hpp"
#include "runner/testing/mask.hpp"
#include "runner/testing/report_driver.hpp"

namespace {

namespace fs = std::filesystem;
using runner::platform::TempDir;
using runner::test_support::bytes_text;
using runner::test_support::split_lines;
using runner::test_support::xmllint;
using runner::test_support::xpath_string;

using e2e::Env;
using e2e::SuiteRun;

// Times, thread ids and the lines of the suite's checks change between runs
// and edits of the suite.
std::string mask(const std::string& text) {
    using namespace runner::test_support;
    // The placeholders that the masks leave are the ones the expected texts below hold: `T` for a
    // time, `<TID>` for a thread id and `L:C` for a line and column. Only positions in the path
    // given here are masked.
    return mask_locations(mask_thread_ids(mask_machine_times(text)), "tests/live_tests.cpp");
}

// Returns one event for each line, in the order written. The checks are non-fatal, so a bad line
// is reported and the rest are still parsed; callers can compare the size of the result with the
// number of events they expect.
std::vector<nlohmann::json> parse_json_stream(const std::string& text) {
    // The test for empty text must come first: `back()` on an empty string is undefined.
    EXPECT_TRUE(!text.empty() && text.back() == '\n') << "the stream must end with a line feed";
    std::vector<nlohmann::json> events;
    for (const std::string& line : split_lines(text)) {
        nlohmann::json event;
        // When the parse throws, the assignment does not happen and `event` stays null. The object
        // check below then fails as well, and the null is still stored, which keeps the events in
        // step with the lines.
        EXPECT_NO_THROW(event = nlohmann::json::parse(line)) << line;
        EXPECT_TRUE(event.is_object()) << line;
        events.push_back(std::move(event));
    }
    return events;
}

void expect_well_formed(const std::string& document) {
    // xmllint reads the document from its standard input because of `-`, and `--noout` stops it
    // from printing the tree. Only well-formedness is checked, against no schema. The document is
    // added to the message because the parser's complaint is hard to place without it.
    const auto check = xmllint({"--noout", "-"}, document);
    EXPECT_EQ(check.exit_code, 0) << bytes_text(check.err) << "\n" << document;
}

// Picks the program that `run_suite` puts in `KIVO_BINARY`: the one at `KIVO_TOOL`, or the script
// that `SetUp` writes.
enum class Tool { Real, Failing };

// Gives each test a temporary directory of its own, with a home and a failing tool in it, and one
// way to start the suite there. GoogleTest makes a new fixture object for each test, so nothing in
// the members carries over from one test to the next.
class ReportsE2e : public testing::Test {
protected:
    void SetUp() override {
        auto created = TempDir::create("reports_e2e.");
        // A fatal failure in `SetUp` makes GoogleTest skip the test's body, so `run_suite` is not
        // reached with `work_` empty.
        ASSERT_TRUE(created.has_value()) << created.error().message();
        work_.emplace(std::move(created).value());
        fs::create_directory(work_->path() / "home");
        // A stand-in that fails every case: it exits 3 where the cases
        // expect other codes, and prints nothing the cases look for.
        failing_tool_ = work_->path() / "failing_kivo";
        // The stream is a temporary, so the script is flushed and closed at the end of this
        // statement, before a suite can try to run it.
        std::ofstream(failing_tool_) << "#!/bin/sh\necho 'failing stand-in' >&2\nexit 3\n";
        // A file made through a stream has no execute permission, and the suite could not start
        // the script without it.
        fs::permissions(failing_tool_, fs::perms::owner_all);
    }

    // Runs the live suite with the machine-readable formats unlocked, inside
    // the temporary directory and without any runner setting of the caller's
    // environment.
    SuiteRun run_suite(std::vector<std::string> args, Tool tool = Tool::Real, const Env& env = {}) const {
        // Put in front of the caller's arguments, so that the rows and tests below list only the
        // options they are about.
        args.insert(args.begin(), {"-Z", "unstable-options"});
        Env settings = {{std::string(runner::env::allow_unstable), "1"},
                        {"KIVO_BINARY", tool == Tool::Real ? std::string(KIVO_TOOL) : failing_tool_.string()}};
        // The caller's settings follow the two fixed ones. Nothing here removes a repeated name,
        // so a row should not set either of those two again.
        settings.insert(settings.end(), env.begin(), env.end());
        return e2e::run_suite({.program = LIVE_TESTS,
                               .args = std::move(args),
                               .home = work_->path() / "home",
                               .env = std::move(settings),
                               .working_dir = work_->path()});
    }

private:
    // Empty until `SetUp` has made the directory, since `TempDir::create` can fail and a
    // constructor could not report that as a test failure. `run_suite` dereferences it unchecked
    // and so must not be called earlier.
    std::optional<TempDir> work_;
    fs::path failing_tool_;
};

// --- whole runs ---------------------------------------------------------------

struct RunCase {
    // Becomes the last part of the test's name, so it must be unique among the rows and hold only
    // letters, digits and underscores, as GoogleTest requires.
    std::string label;
    std::vector<std::string> args;  // one worker in every case, for a fixed event order
    Tool tool;
    // Added to the settings that `run_suite` makes itself; the time-limited rows use it to set
    // their limits.
    Env env;
    // 0 when no selected test failed, which includes runs where tests were ignored or none was
    // selected; 101 in the rows with a failure or an exceeded time limit.
    int exit_code;
    // Compared with the output after both `mask` and `mask_filtered_out`, so it must hold the
    // placeholders `T`, `<TID>`, `L:C` and `REST` where the real text varies.
    std::string expected;  // standard output, masked
};

// GoogleTest finds this by its name and parameter type and prints the label for a failing row;
// otherwise it would dump the bytes of the struct.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.label; }

// `WithParamInterface` adds the parameter alone. `TestWithParam` would bring in a second
// `testing::Test` base beside the one that `ReportsE2e` already has.
class ReportedRun : public ReportsE2e, public testing::WithParamInterface<RunCase> {};

// The count of the tests a JSON run filtered out depends on how many cases
// the suite has: it must be all of them but the "test_count" selected, and is
// then written as REST.
std::string mask_filtered_out(const std::string& text) {
    static const std::regex selected(R"("test_count": (\d+))");
    static const std::regex filtered(R"("filtered_out": (\d+))");
    std::smatch count;
    // A JUnit document or a plain listing has no "test_count" and comes back unchanged, so the
    // caller can pass the output of any format.
    if (!std::regex_search(text, count, selected)) return text;
    // With 40 live cases and a "test_count" of 2, for example, the run must report 38 filtered
    // out.
    const std::size_t rest = e2e::live_cases().size() - std::stoul(count[1].str());
    std::smatch found;
    if (std::regex_search(text, found, filtered)) {
        // The number is checked before it is replaced, because the comparison in the caller sees
        // only `REST` and could not notice a wrong count.
        EXPECT_EQ(found[1].str(), std::to_string(rest)) << text;
    }
    return std::regex_replace(text, filtered, R"("filtered_out": REST)");
}

TEST_P(ReportedRun, WritesTheWholeReport) {
    const RunCase& c = GetParam();
    const SuiteRun run = run_suite(c.args, c.tool, c.env);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    // The standard error goes into the message because a suite that could not start or refused its
    // options may leave little on standard output.
    EXPECT_EQ(mask_filtered_out(mask(run.out)), c.expected) << run.err;
    // Looks for whole arguments in the row's own list, so "json" and "junit" match only as
    // separate elements, the way the rows write the value of `--format`.
    const auto has = [&](std::string_view arg) { return std::find(c.args.begin(), c.args.end(), arg) != c.args.end(); };
    if (has("json")) {
        // Parses the raw output, not the masked text: a masked `"exec_time": T` is no longer JSON.
        parse_json_stream(run.out);
    } else if (has("junit") && !has("--list")) {
        // A listing is left out because it is plain text even when the junit format is asked for.
        expect_well_formed(run.out);
    }
}

// Begins at the result of the first test, so the row using it must supply the suite's event and
// the first "started" event. In a raw string `\n` stays a backslash and an n, as the JSON has it.
// The left value 3 is the exit status of the failing tool, the right value 1 the status the case
// expects. The note about the backtrace belongs to the first failure only.
constexpr std::string_view fork_tests_failed_json =
    R"({ "type": "test", "name": "fork_invalid_src_id_rejected", "event": "failed", "stdout": "\nthread 'fork_invalid_src_id_rejected' (<TID>) panicked at tests/live_tests.cpp:L:C:\nassertion `left == right` failed\n  left: 3\n right: 1\nnote: run with `KIVO_TEST_BACKTRACE=1` environment variable to display a backtrace\n" }
{ "type": "test", "event": "started", "name": "fork_no_context_exits_1" }
{ "type": "test", "name": "fork_no_context_exits_1", "event": "failed", "stdout": "\nthread 'fork_no_context_exits_1' (<TID>) panicked at tests/live_tests.cpp:L:C:\nassertion `left == right` failed\n  left: 3\n right: 1\n" }
)";

// Stops after `errors` and a space, so that each row continues with its own `failures`, `tests`
// and `skipped` counts.
constexpr std::string_view suite_open_2 =
    R"(<?xml version="1.0" encoding="UTF-8"?><testsuites><testsuite name="test" package="test" id="0" errors="0" )";
constexpr std::string_view suite_close = "<system-out/><system-err/></testsuite></testsuites>\n";
// Each line of the failure's text is a CDATA section of its own, and each line feed stands between
// two sections as `&#xA;`. The text starts and ends with a line feed, which gives the empty
// sections at both ends: six line feeds, seven sections.
constexpr std::string_view first_failure_cdata =
    "<![CDATA[]]>&#xA;<![CDATA[thread 'fork_invalid_src_id_rejected' (<TID>) panicked at "
    "tests/live_tests.cpp:L:C:]]>&#xA;"
    "<![CDATA[assertion `left == right` failed]]>&#xA;<![CDATA[  left: 3]]>&#xA;<![CDATA[ right: 1]]>&#xA;"
    "<![CDATA[note: run with `KIVO_TEST_BACKTRACE=1` environment variable to display a backtrace]]>&#xA;"
    "<![CDATA[]]>";

// Lets a row mix string views and literals in one list, which `+` does not join. The views are
// read only during the call, and the result owns its text.
std::string cat(std::initializer_list<std::string_view> pieces) {
    std::string text;
    for (const auto piece : pieces) text += piece;
    return text;
}

// The filter `fork` selects two cases, and one worker runs them in name order, which fixes the
// order of the events. Without `--report-time` or a time limit, JSON results carry no "exec_time"
// and JUnit writes `time="0"`; with either, the value is there and is masked to `T`.
INSTANTIATE_TEST_SUITE_P(
    LiveSuite, ReportedRun,
    testing::Values(
        RunCase{"json_passing",
                {"--format", "json", "--test-threads", "1", "fork"},
                Tool::Real,
                {},
                0,
                R"({ "type": "suite", "event": "started", "test_count": 2 }
{ "type": "test", "event": "started", "name": "fork_invalid_src_id_rejected" }
{ "type": "test", "name": "fork_invalid_src_id_rejected", "event": "ok" }
{ "type": "test", "event": "started", "name": "fork_no_context_exits_1" }
{ "type": "test", "name": "fork_no_context_exits_1", "event": "ok" }
{ "type": "suite", "event": "ok", "passed": 2, "failed": 0, "ignored": 0, "measured": 0, "filtered_out": REST, "exec_time": T }
)"},
        // Passing cases print nothing, so --show-output adds no "stdout".
        RunCase{"json_passing_timed_show_output",
                {"--format", "json", "--report-time", "--show-output", "--test-threads", "1", "fork"},
                Tool::Real,
                {},
                0,
                R"({ "type": "suite", "event": "started", "test_count": 2 }
{ "type": "test", "event": "started", "name": "fork_invalid_src_id_rejected" }
{ "type": "test", "name": "fork_invalid_src_id_rejected", "event": "ok", "exec_time": T }
{ "type": "test", "event": "started", "name": "fork_no_context_exits_1" }
{ "type": "test", "name": "fork_no_context_exits_1", "event": "ok", "exec_time": T }
{ "type": "suite", "event": "ok", "passed": 2, "failed": 0, "ignored": 0, "measured": 0, "filtered_out": REST, "exec_time": T }
)"},
        RunCase{
            "json_failing",
            {"--format", "json", "--test-threads", "1", "fork"},
            Tool::Failing,
            {},
            101,
            cat({R"({ "type": "suite", "event": "started", "test_count": 2 }
{ "type": "test", "event": "started", "name": "fork_invalid_src_id_rejected" }
)",
                 fork_tests_failed_json,
                 R"({ "type": "suite", "event": "failed", "passed": 0, "failed": 2, "ignored": 0, "measured": 0, "filtered_out": REST, "exec_time": T }
)"})},
        // --bench without --test runs no test function: every test is ignored.
        RunCase{"json_ignored",
                {"--format", "json", "--bench", "--test-threads", "1", "fork"},
                Tool::Failing,
                {},
                0,
                R"({ "type": "suite", "event": "started", "test_count": 2 }
{ "type": "test", "event": "started", "name": "fork_invalid_src_id_rejected" }
{ "type": "test", "name": "fork_invalid_src_id_rejected", "event": "ignored" }
{ "type": "test", "event": "started", "name": "fork_no_context_exits_1" }
{ "type": "test", "name": "fork_no_context_exits_1", "event": "ignored" }
{ "type": "suite", "event": "ok", "passed": 0, "failed": 0, "ignored": 2, "measured": 0, "filtered_out": REST, "exec_time": T }
)"},
        // Limits of 1 ms, which no run of the tool meets.
        RunCase{"json_time_limited",
                {"--format", "json", "--ensure-time", "--test-threads", "1", "fork"},
                Tool::Real,
                {{"KIVO_TEST_TIME_INTEGRATION", "1,1"}},
                101,
                R"({ "type": "suite", "event": "started", "test_count": 2 }
{ "type": "test", "event": "started", "name": "fork_invalid_src_id_rejected" }
{ "type": "test", "name": "fork_invalid_src_id_rejected", "event": "failed", "exec_time": T, "reason": "time limit exceeded" }
{ "type": "test", "event": "started", "name": "fork_no_context_exits_1" }
{ "type": "test", "name": "fork_no_context_exits_1", "event": "failed", "exec_time": T, "reason": "time limit exceeded" }
{ "type": "suite", "event": "failed", "passed": 0, "failed": 2, "ignored": 0, "measured": 0, "filtered_out": REST, "exec_time": T }
)"},
        RunCase{"json_filtered_to_one",
                {"--format", "json", "--exact", "--test-threads", "1", "fork_no_context_exits_1"},
                Tool::Real,
                {},
                0,
                R"({ "type": "suite", "event": "started", "test_count": 1 }
{ "type": "test", "event": "started", "name": "fork_no_context_exits_1" }
{ "type": "test", "name": "fork_no_context_exits_1", "event": "ok" }
{ "type": "suite", "event": "ok", "passed": 1, "failed": 0, "ignored": 0, "measured": 0, "filtered_out": REST, "exec_time": T }
)"},
        RunCase{"json_nothing_selected",
                {"--format", "json", "no_such_test"},
                Tool::Real,
                {},
                0,
                R"({ "type": "suite", "event": "started", "test_count": 0 }
{ "type": "suite", "event": "ok", "passed": 0, "failed": 0, "ignored": 0, "measured": 0, "filtered_out": REST, "exec_time": T }
)"},
        RunCase{"junit_passing",
                {"--format", "junit", "--test-threads", "1", "fork"},
                Tool::Real,
                {},
                0,
                cat({suite_open_2, R"(failures="0" tests="2" skipped="0" >)",
                     R"(<testcase classname="integration" name="fork_invalid_src_id_rejected" time="0"/>)",
                     R"(<testcase classname="integration" name="fork_no_context_exits_1" time="0"/>)", suite_close})},
        RunCase{"junit_passing_timed",
                {"--format", "junit", "--report-time", "--test-threads", "1", "fork"},
                Tool::Real,
                {},
                0,
                cat({suite_open_2, R"(failures="0" tests="2" skipped="0" >)",
                     R"(<testcase classname="integration" name="fork_invalid_src_id_rejected" time="T"/>)",
                     R"(<testcase classname="integration" name="fork_no_context_exits_1" time="T"/>)", suite_close})},
        RunCase{"junit_failing",
                {"--format", "junit", "--test-threads", "1", "fork"},
                Tool::Failing,
                {},
                101,
                cat({suite_open_2, R"(failures="2" tests="2" skipped="0" >)",
                     R"(<testcase classname="integration" name="fork_invalid_src_id_rejected" time="0">)",
                     R"(<failure type="assert"/><system-out>)", first_failure_cdata, "</system-out></testcase>",
                     R"(<testcase classname="integration" name="fork_no_context_exits_1" time="0">)",
                     R"(<failure type="assert"/><system-out>)",
                     "<![CDATA[]]>&#xA;<![CDATA[thread 'fork_no_context_exits_1' (<TID>) panicked at "
                     "tests/live_tests.cpp:L:C:]]>&#xA;<![CDATA[assertion `left == right` failed]]>&#xA;"
                     "<![CDATA[  left: 3]]>&#xA;<![CDATA[ right: 1]]>&#xA;<![CDATA[]]>",
                     "</system-out></testcase>", suite_close})},
        // A run stopped by its first failure still ends its document, holding
        // the one result that arrived while counting both selected tests.
        RunCase{"junit_fail_fast",
                {"--format", "junit", "--fail-fast", "--test-threads", "1", "fork"},
                Tool::Failing,
                {},
                101,
                cat({suite_open_2, R"(failures="1" tests="2" skipped="0" >)",
                     R"(<testcase classname="integration" name="fork_invalid_src_id_rejected" time="0">)",
                     R"(<failure type="assert"/><system-out>)", first_failure_cdata, "</system-out></testcase>",
                     suite_close})},
        RunCase{"junit_ignored",
                {"--format", "junit", "--bench", "--test-threads", "1", "fork"},
                Tool::Failing,
                {},
                0,
                cat({suite_open_2, R"(failures="0" tests="2" skipped="2" >)", suite_close})},
        RunCase{"junit_time_limited",
                {"--format", "junit", "--ensure-time", "--test-threads", "1", "fork"},
                Tool::Real,
                {{"KIVO_TEST_TIME_INTEGRATION", "1,1"}},
                101,
                cat({suite_open_2, R"(failures="2" tests="2" skipped="0" >)",
                     R"(<testcase classname="integration" name="fork_invalid_src_id_rejected" time="T">)",
                     R"(<failure type="timeout"/></testcase>)",
                     R"(<testcase classname="integration" name="fork_no_context_exits_1" time="T">)",
                     R"(<failure type="timeout"/></testcase>)", suite_close})},
        RunCase{"junit_nothing_selected",
                {"--format", "junit", "no_such_test"},
                Tool::Real,
                {},
                0,
                cat({suite_open_2, R"(failures="0" tests="0" skipped="0" >)", suite_close})},
        // A listing in the junit format is the pretty one.
        RunCase{"junit_listing",
                {"--list", "--format", "junit", "fork"},
                Tool::Real,
                {},
                0,
                "fork_invalid_src_id_rejected: test\nfork_no_context_exits_1: test\n\n2 tests, 0 benchmarks\n"}),
    [](const testing::TestParamInfo<RunCase>& row) { return row.param.label; });

// --- runs whose order is not fixed ----------------------------------------------

TEST_F(ReportsE2e, ShuffledJsonRunNamesItsSeed) {
    // Only the first line, the number of events and the total are checked, so the test does not
    // depend on the order that seed 7 gives.
    const SuiteRun run = run_suite({"--format", "json", "--shuffle-seed", "7", "--test-threads", "1", "fork"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const auto lines = split_lines(run.out);
    ASSERT_FALSE(lines.empty()) << run.err;
    // Compared as raw text, which also fixes the spacing and the order of the fields. This line
    // holds no time, so it needs no mask.
    EXPECT_EQ(lines.front(), R"({ "type": "suite", "event": "started", "test_count": 2, "shuffle_seed": 7 })");
    const auto events = parse_json_stream(run.out);
    // One event opens the suite, each of the two tests has two, and one closes it: 1 + 2 * 2 + 1 =
    // 6. The check is fatal because `back()` below needs an event.
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events.back()["passed"], 2);
}

// With every worker busy at once the events interleave, but each stays a
// whole line, and every test has its started and its result event.
TEST_F(ReportsE2e, ParallelJsonRunKeepsEveryEventWhole) {
    const std::size_t cases = e2e::live_cases().size();
    // One worker for each case, so that no case has to wait for another to finish.
    const SuiteRun run = run_suite({"--format", "json", "--report-time", "--test-threads", std::to_string(cases)});
    EXPECT_EQ(run.exit_code, 0) << run.err << run.out;
    const auto events = parse_json_stream(run.out);
    // Forty cases, for example, would give 1 + 80 + 1 = 82 events.
    ASSERT_EQ(events.size(), 1u + cases * 2u + 1u) << run.out;
    std::size_t started = 0;
    std::size_t passed = 0;
    for (const auto& event : events) {
        // The closing event of the suite is "ok" too and would otherwise be counted as one more
        // passed test.
        if (event["type"] != "test") continue;
        // The comparison adds 1 or 0.
        started += event["event"] == "started";
        if (event["event"] == "ok") {
            ++passed;
            EXPECT_TRUE(event["exec_time"].is_number()) << event.dump();
        }
    }
    EXPECT_EQ(started, cases);
    // With the total checked above, both counts being right leaves room for just two more events,
    // the suite's own.
    EXPECT_EQ(passed, cases);
    EXPECT_EQ(events.back()["event"], "ok");
}

TEST_F(ReportsE2e, FullJunitRunIsWellFormedAndCountsEveryTest) {
    const SuiteRun run = run_suite({"--format", "junit", "--report-time"});
    EXPECT_EQ(run.exit_code, 0) << run.err << run.out;
    expect_well_formed(run.out);
    // `xpath_string` gives text, so the count is compared with the string form of the number of
    // cases.
    EXPECT_EQ(xpath_string(run.out, "count(//testcase[@classname='integration'])"), e2e::live_case_count());
    EXPECT_EQ(xpath_string(run.out, "count(//failure)"), "0");
    // The attribute and the elements are checked apart because they can differ: in the
    // `junit_fail_fast` row the header says two tests while the document holds one.
    EXPECT_EQ(xpath_string(run.out, "//testsuite/@tests"), e2e::live_case_count());
}

// The deprecation warning of --logfile must not spoil a report meant for
// another program: for json and junit it goes to standard error, on a line of
// its own, and standard output parses whole. The log file is written as usual.
TEST_F(ReportsE2e, LogfileWarningLeavesMachineReportsWhole) {
    const auto dir = TempDir::create("reports_e2e_log.").value();
    const std::string log = (dir.path() / "run.log").native();
    // Compared with the whole of standard error below, so anything else written there fails the
    // test too.
    const std::string warning = "warning: `--logfile` is deprecated\n";

    const SuiteRun json = run_suite({"--format", "json", "--logfile", log, "--test-threads", "1", "fork"});
    EXPECT_EQ(json.exit_code, 0) << json.err;
    EXPECT_EQ(json.err, warning);
    const auto events = parse_json_stream(json.out);
    ASSERT_EQ(events.size(), 6u) << json.out;
    EXPECT_EQ(events.front()["event"], "started");

    // Uses the same log path as the run before, so the last check also covers writing over an
    // existing log.
    const SuiteRun junit = run_suite({"--format", "junit", "--logfile", log, "--test-threads", "1", "fork"});
    EXPECT_EQ(junit.exit_code, 0) << junit.err;
    EXPECT_EQ(junit.err, warning);
    // An XML declaration is allowed only at the very start of a document, so even one line in
    // front of it would spoil the report.
    EXPECT_TRUE(junit.out.starts_with("<?xml")) << junit.out;
    expect_well_formed(junit.out);
    // Two lines after two runs: had the second run added to the log of the first, there would be
    // four.
    EXPECT_EQ(runner::test_support::file_bytes(log), "ok fork_invalid_src_id_rejected\nok fork_no_context_exits_1\n");
}

// --- listing -------------------------------------------------------------------

// Every discovered test points at its name in the suite's source: the span
// covers exactly the name, on one line.
TEST_F(ReportsE2e, JsonListingLocatesEveryTestInTheSource) {
    const SuiteRun run = run_suite({"--list", "--format", "json"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const auto events = parse_json_stream(run.out);
    const std::string cases = e2e::live_case_count();
    // The two extra events are the "discovery" at the start and the "completed" at the end. The
    // check is fatal because the loop below relies on both being there.
    ASSERT_EQ(events.size(), e2e::live_cases().size() + 2) << run.out;
    // `dump` writes the keys in sorted order and without spaces, so "event" comes before "type"
    // here whatever the order in the stream.
    EXPECT_EQ(events.front().dump(), R"({"event":"discovery","type":"suite"})");
    // Taken from the raw lines, not the parsed events, so the spacing and the order of the fields
    // are checked as well. With no benchmarks, the total equals the number of tests.
    EXPECT_EQ(split_lines(run.out).back(), R"({ "type": "suite", "event": "completed", "tests": )" + cases +
                                               R"(, "benchmarks": 0, "total": )" + cases + R"(, "ignored": 0 })");

    // Read from the source tree when the test runs, so the suite must have been built from the
    // same text for the positions to agree.
    const std::vector<std::string> source =
        runner::test_support::file_lines(fs::path(E2E_DIR) / ".." / "tests" / "live_tests.cpp");
    ASSERT_FALSE(source.empty());

    std::string previous;
    // Leaves out the first and the last event. Writing the bound as `i + 1 < size` avoids a
    // subtraction on an unsigned size.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        const auto& event = events[i];
        const std::string name = event["name"];
        EXPECT_EQ(event["type"], "test");
        EXPECT_EQ(event["event"], "discovered");
        EXPECT_EQ(event["ignore"], false);
        EXPECT_EQ(event["ignore_message"], "");
        EXPECT_EQ(event["source_path"], "tests/live_tests.cpp");
        // Strictly less, so a name listed twice fails as well. The first name is compared with an
        // empty string, which sorts before it.
        EXPECT_LT(previous, name) << "listed in name order";
        previous = name;
        const std::size_t line = event["start_line"];
        const std::size_t col = event["start_col"];
        EXPECT_EQ(event["end_line"], line);
        // The end column is the one just after the name: `fork_no_context_exits_1` has 23
        // characters, so starting at column 6 it ends at 29.
        EXPECT_EQ(event["end_col"], col + name.size());
        // Lines and columns count from 1. These checks are fatal because a zero would wrap around
        // in the unsigned subtractions below, and a line past the end would index outside
        // `source`.
        ASSERT_TRUE(line >= 1 && line <= source.size()) << name;
        ASSERT_GE(col, 1u);
        EXPECT_EQ(source[line - 1].substr(col - 1, name.size()), name) << "line " << line << ": " << source[line - 1];
    }
}

}  // namespace
