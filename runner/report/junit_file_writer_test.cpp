#include "runner/report/junit_file_writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "runner/testing/report_driver.hpp"

namespace runner {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using std::chrono::steady_clock;
using test_support::bytes_text;
using test_support::drive_run;
using test_support::every_result;
using test_support::make_record;
using test_support::RunShape;
using test_support::Step;
using test_support::xmllint;
using test_support::xpath_string;

// The document is valid by the schema CI servers check reports against.
void expect_valid(const std::string& document) {
    const auto check = xmllint({"--noout", "--schema", JUNIT_SCHEMA, "-"}, document);
    EXPECT_EQ(check.exit_code, 0) << bytes_text(check.err) << "\n" << document;
}

class JunitFileWriterTest : public testing::Test {
protected:
    JunitFileConfig config() {
        JunitFileConfig c;
        c.suite_name = "live_tests";
        c.host_name = "ci-host";
        c.started_at = std::chrono::sys_days{std::chrono::year(2024) / 6 / 11} + 12h + 34min + 56s + 789ms;
        c.worker_count = 2;
        c.properties = {{"kivo_binary", "/opt/kivo"}};
        c.now = [this] { return now; };
        return c;
    }

    std::string text() {
        std::string joined;
        for (const std::string_view piece : writer.document()) joined += piece;
        return joined;
    }

    // Ends a test of `record` that started at the clock's time after `time`.
    void run_one(const TestRecord& record, const RunResult& result, std::chrono::nanoseconds time,
                 std::string_view output = {}) {
        writer.report_test_start(record);
        now += time;
        writer.report_result(record, result, time, output, state);
    }

    steady_clock::time_point now{1h};
    JunitFileWriter writer{config()};
    RunState state;
};

// A run of every kind of result: counts, times, properties, each failure
// with its message's first line and its whole report, the runner's message
// after the output, notes after that, output in system-out, the ignored
// test skipped with its reason.
TEST_F(JunitFileWriterTest, WritesEveryResultAsCiServersReadIt) {
    std::vector<Step> steps = every_result(true, "not today");
    steps[2].details = {"boom", "note: sandbox kept at /tmp/x\n"};
    steps[3].details = {"", "note: no output\n"};
    const auto run = drive_run(
        writer, steps, RunShape{.show_output = false, .filtered_out = 3, .shuffle_seed = 42, .run_time = 410ms});
    EXPECT_FALSE(run.success);
    const std::string document = text();
    EXPECT_EQ(document, R"(<?xml version="1.0" encoding="UTF-8"?>
<testsuites tests="7" failures="4" errors="0" time="0.41">
  <testsuite name="live_tests" tests="7" failures="4" errors="0" skipped="1" time="0.41" timestamp="2024-06-11T12:34:56Z" hostname="ci-host">
    <properties>
      <property name="shuffle_seed" value="42"/>
      <property name="test_threads" value="2"/>
      <property name="kivo_binary" value="/opt/kivo"/>
    </properties>
    <testcase name="passes" classname="live_tests" time="0.0015">
      <system-out>hello
</system-out>
    </testcase>
    <testcase name="passes_quietly" classname="live_tests" time="2"/>
    <testcase name="fails" classname="live_tests" time="0.4123456">
      <failure message="boom" type="assert">
thread 'fails' (7) panicked at tests/x.cpp:3:5:
boom
note: sandbox kept at /tmp/x
</failure>
      <system-out>
thread 'fails' (7) panicked at tests/x.cpp:3:5:
boom
</system-out>
    </testcase>
    <testcase name="fails_silently" classname="live_tests" time="0">
      <failure type="assert">note: no output
</failure>
    </testcase>
    <testcase name="fails_with_message" classname="live_tests" time="0.03">
      <failure message="panicked after reporting success" type="assert">out
note: panicked after reporting success
</failure>
      <system-out>out</system-out>
    </testcase>
    <testcase name="skipped" classname="live_tests" time="0">
      <skipped message="not today"/>
    </testcase>
    <testcase name="too_slow" classname="live_tests" time="1.2">
      <failure message="time limit exceeded" type="timeout">slow output</failure>
      <system-out>slow output</system-out>
    </testcase>
  </testsuite>
</testsuites>
)");
    expect_valid(document);
}

// Without a seed there is no seed property; with nothing selected the suite
// is empty and still valid. An ignored test without a reason says only that
// it was ignored.
TEST_F(JunitFileWriterTest, UnshuffledRunsHaveNoSeedAndIgnoredTestsAReason) {
    const TestRecord quiet = make_record("quiet");
    const Step steps[] = {{&quiet, RunResult::ignored(std::nullopt), std::nullopt, ""}};
    drive_run(writer, steps,
              RunShape{.show_output = false, .filtered_out = 0, .shuffle_seed = std::nullopt, .run_time = 2ms});
    const std::string document = text();
    expect_valid(document);
    EXPECT_EQ(xpath_string(document, "count(//property[@name='shuffle_seed'])"), "0");
    EXPECT_EQ(xpath_string(document, "//testcase[@name='quiet']/skipped/@message"), "ignored");
    EXPECT_EQ(xpath_string(document, "//testsuite/@skipped"), "1");

    JunitFileWriter empty(config());
    drive_run(empty, {},
              RunShape{.show_output = false, .filtered_out = 0, .shuffle_seed = std::nullopt, .run_time = 1ms});
    std::string empty_document;
    for (const std::string_view piece : empty.document()) empty_document += piece;
    expect_valid(empty_document);
    EXPECT_EQ(xpath_string(empty_document, "count(//testcase)"), "0");
    EXPECT_EQ(xpath_string(empty_document, "//testsuite/@tests"), "0");
}

// Names, messages, output and notes that hold markup, quotes, control
// characters, a CDATA terminator or bytes that are not UTF-8 still give a
// valid document that reads back as the text (forbidden characters left
// out, ill-formed bytes as U+FFFD, a carriage return kept).
TEST_F(JunitFileWriterTest, EscapesWhatItCarries) {
    const TestRecord hostile = make_record("a<b>&\"c\"");
    const std::string output = "x]]>y <?pi?> &amp; \x01\x1b[0m\r\nbad \xff end\n";
    writer.report_run_start(1, std::nullopt);
    writer.report_test_start(hostile);
    writer.report_failure_details(hostile, {"it's <\"bad\"> & \x02worse\xc3", "notes ]]> \xef\xbf\xbf<end>"});
    writer.report_result(hostile, RunResult::failed(), 5ms, output, state);
    writer.report_run_end(state);
    const std::string document = text();
    expect_valid(document);
    EXPECT_EQ(xpath_string(document, "//testcase/@name"), "a<b>&\"c\"");
    EXPECT_EQ(xpath_string(document, "//failure/@message"), "it's <\"bad\"> & worse\xef\xbf\xbd");
    const std::string read_output = "x]]>y <?pi?> &amp; [0m\r\nbad \xef\xbf\xbd end\n";
    EXPECT_EQ(xpath_string(document, "//system-out"), read_output);
    EXPECT_EQ(xpath_string(document, "//failure"), read_output + "notes ]]> <end>");
}

// A flood of output on one line, and one of many lines: each text keeps
// its start and its end, cut at a character (at a line end when one is
// near), with a line saying exactly how many bytes were left out between;
// what is short stays whole. The message stays one bounded line.
TEST_F(JunitFileWriterTest, LongTextsKeepTheirEndsAndSayWhatWasLeftOut) {
    constexpr std::size_t limit = JunitFileWriter::text_limit;
    // "é" is two bytes, and the cut falls in the middle of it: it must move
    // to its start, never leave half a character.
    const std::string one_line =
        "start" + std::string(limit / 2 - 6, 'x') + "\xC3\xA9" + std::string(limit, 'y') + "end";
    std::string lines;
    while (lines.size() < 3 * limit) lines += "line " + std::to_string(lines.size()) + "\n";
    const std::string notes = "note: short\n";

    const TestRecord flood = make_record("flood");
    const TestRecord many = make_record("many");
    writer.report_run_start(2, std::nullopt);
    writer.report_test_start(flood);
    writer.report_failure_details(flood, {FailureDetails::first_line_of(one_line), notes});
    writer.report_result(flood, RunResult::failed(), 1ms, one_line, state);
    run_one(many, RunResult::passed(), 1ms, lines);
    writer.report_run_end(state);
    const std::string document = text();
    expect_valid(document);

    const std::string out = xpath_string(document, "//testcase[@name='flood']/system-out");
    ASSERT_TRUE(out.starts_with("start")) << out.substr(0, 100);
    ASSERT_TRUE(out.ends_with("yend")) << out.substr(out.size() - 100);
    const std::size_t gap = out.find("\n[... ");
    ASSERT_NE(gap, std::string::npos);
    const std::size_t gap_end = out.find(" bytes left out ...]\n", gap);
    ASSERT_NE(gap_end, std::string::npos);
    const std::size_t head = gap;
    const std::size_t tail = out.size() - (gap_end + std::string_view(" bytes left out ...]\n").size());
    EXPECT_EQ(std::stoul(out.substr(gap + 6, gap_end - gap - 6)), one_line.size() - head - tail);
    EXPECT_EQ(head, limit / 2 - 1);
    EXPECT_EQ(tail, limit / 2);
    EXPECT_EQ(out.find("\xEF\xBF\xBD"), std::string::npos) << "a character was split";
    EXPECT_EQ(xpath_string(document, "//testcase[@name='flood']/failure"), out + "\n" + notes);
    EXPECT_LE(xpath_string(document, "//failure/@message").size(), FailureDetails::first_line_limit + 6);

    // Cut at line ends: every line kept is whole.
    const std::string kept = xpath_string(document, "//testcase[@name='many']/system-out");
    EXPECT_TRUE(kept.starts_with("line 0\n"));
    EXPECT_TRUE(kept.ends_with("\n"));
    const std::size_t left_out = kept.find("\n[... ");
    ASSERT_NE(left_out, std::string::npos);
    EXPECT_TRUE(lines.starts_with(kept.substr(0, left_out + 1))) << "the head ends with a whole line";
    const std::size_t after = kept.find("...]\n", left_out) + 5;
    EXPECT_TRUE(kept.compare(after, 5, "line ") == 0) << kept.substr(after, 20);
    EXPECT_NE(lines.find(kept.substr(after)), std::string::npos);
    EXPECT_TRUE(lines.ends_with(kept.substr(after)));
    EXPECT_LT(document.size(), 5 * limit);
}

// A run stopped by a signal: the tests that ended stay as they were, and
// the tests still running become errors saying they were cut short, with
// the time they ran; the suite's time is the clock's.
TEST_F(JunitFileWriterTest, InterruptedRunKeepsWhatEndedAndCutsTheRestShort) {
    const TestRecord done = make_record("done");
    const TestRecord failed = make_record("failed");
    const TestRecord running = make_record("running");
    const TestRecord waiting = make_record("waiting");
    writer.report_run_start(4, std::nullopt);
    EXPECT_TRUE(writer.document().empty());
    writer.report_test_start(running);
    now += 100ms;
    run_one(done, RunResult::passed(), 200ms);
    writer.report_test_start(waiting);
    run_one(failed, RunResult::failed(), 300ms, "\nthread 'failed' (1) panicked at x.cpp:1:1:\nno\n");
    now += 1500ms;
    writer.end_interrupted(SIGTERM);
    const std::string document = text();
    expect_valid(document);

    EXPECT_EQ(xpath_string(document, "//testsuite/@tests"), "4");
    EXPECT_EQ(xpath_string(document, "//testsuite/@failures"), "1");
    EXPECT_EQ(xpath_string(document, "//testsuite/@errors"), "2");
    EXPECT_EQ(xpath_string(document, "//testsuite/@skipped"), "0");
    EXPECT_EQ(xpath_string(document, "//testsuite/@time"), "2.1");
    EXPECT_EQ(xpath_string(document, "count(//testcase[@name='done']/*)"), "0");
    EXPECT_EQ(xpath_string(document, "count(//testcase[@name='failed']/failure)"), "1");
    const std::string message = "cut short by SIGTERM: the run was interrupted before this test ended";
    for (const auto& [name, time] : {std::pair("running", "2.1"), std::pair("waiting", "1.8")}) {
        SCOPED_TRACE(name);
        const std::string testcase = "//testcase[@name='"s + name + "']";
        EXPECT_EQ(xpath_string(document, testcase + "/error/@message"), message);
        EXPECT_EQ(xpath_string(document, testcase + "/error/@type"), "interrupted");
        EXPECT_EQ(xpath_string(document, testcase + "/@time"), time);
    }
    // In the order the tests ended, then those cut short in their start order.
    EXPECT_EQ(xpath_string(document, "//testcase[1]/@name") + xpath_string(document, "//testcase[2]/@name") +
                  xpath_string(document, "//testcase[3]/@name") + xpath_string(document, "//testcase[4]/@name"),
              "donefailedrunningwaiting");
}

// A run that stopped at its first failure ends normally; the tests it
// stopped count as skipped, saying why, not as errors.
TEST_F(JunitFileWriterTest, TestsStoppedByFailFastAreSkipped) {
    const TestRecord failed = make_record("failed");
    const TestRecord stopped = make_record("stopped");
    writer.report_run_start(2, std::nullopt);
    writer.report_test_start(stopped);
    run_one(failed, RunResult::failed(), 10ms);
    state.failed = 1;
    state.run_time = 20ms;
    EXPECT_FALSE(writer.report_run_end(state));
    const std::string document = text();
    expect_valid(document);
    EXPECT_EQ(xpath_string(document, "//testsuite/@errors"), "0");
    EXPECT_EQ(xpath_string(document, "//testsuite/@skipped"), "1");
    EXPECT_EQ(xpath_string(document, "//testcase[@name='stopped']/skipped/@message"),
              "cut short: the run stopped at its first failure (fail-fast)");
}

// The failure's message is what its first note says it differs in, when a
// note says so, else its message's first line; a tool ended at its time
// limit makes the failure's type "timeout".
TEST_F(JunitFileWriterTest, FailureMessageNamesTheDifference) {
    const TestRecord golden = make_record("golden");
    const TestRecord plain = make_record("plain");
    const TestRecord slow = make_record("slow");
    writer.report_run_start(3, std::nullopt);
    FailureDetails differs{"assertion `left == right` failed",
                           "note: standard output differs from the golden file list.stdout:\n--- list.stdout\n"};
    differs.headline = FailureDetails::headline_of(differs.notes);
    writer.report_test_start(golden);
    writer.report_failure_details(golden, differs);
    writer.report_result(golden, RunResult::failed(), 1ms, "", state);
    writer.report_test_start(plain);
    writer.report_failure_details(plain, {"assertion `left == right` failed: exit code mismatch", ""});
    writer.report_result(plain, RunResult::failed(), 1ms, "", state);
    FailureDetails timed_out{"", "note: the tool was still running when the time limit ran out\n"};
    timed_out.headline = FailureDetails::headline_of(timed_out.notes);
    timed_out.timed_out = true;
    writer.report_test_start(slow);
    writer.report_failure_details(slow, timed_out);
    writer.report_result(slow, RunResult::failed(), 1ms, "", state);
    writer.report_run_end(state);
    const std::string document = text();
    expect_valid(document);
    EXPECT_EQ(xpath_string(document, "//testcase[@name='golden']/failure/@message"),
              "standard output differs from the golden file list.stdout");
    EXPECT_EQ(xpath_string(document, "//testcase[@name='golden']/failure/@type"), "assert");
    EXPECT_EQ(xpath_string(document, "//testcase[@name='plain']/failure/@message"),
              "assertion `left == right` failed: exit code mismatch");
    EXPECT_EQ(xpath_string(document, "//testcase[@name='slow']/failure/@message"),
              "the tool was still running when the time limit ran out");
    EXPECT_EQ(xpath_string(document, "//testcase[@name='slow']/failure/@type"), "timeout");
}

TEST(FailureHeadline, IsTheFirstNotesFirstLineWithoutItsMarks) {
    const struct {
        std::string notes;
        std::string headline;
    } rows[] = {
        {"", ""},
        {"note: the tool exited with status 3\nnote: it ran as: x\n", "the tool exited with status 3"},
        {"note: the answer, as JSON:\n{}\n", "the answer, as JSON"},
        {"a note without the mark:\n", "a note without the mark"},
        {"note: \nsecond\n", ""},
        {"note: " + std::string(FailureDetails::first_line_limit + 10, 'x') + "\n",
         std::string(FailureDetails::first_line_limit, 'x') + " [...]"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(FailureDetails::headline_of(row.notes), row.headline) << row.notes;
    }
}

// The selected tests that never started still appear, skipped, so that a
// dashboard shows every one: in a run a signal stopped, naming the signal,
// and in one that stopped at its first failure.
TEST_F(JunitFileWriterTest, SelectedTestsThatNeverStartedAreSkipped) {
    for (const bool interrupted : {true, false}) {
        SCOPED_TRACE(interrupted);
        JunitFileConfig with_selection = config();
        with_selection.selected = {"ended", "running", "never_a", "never_b"};
        JunitFileWriter selected_writer(with_selection);
        const TestRecord ended = make_record("ended");
        const TestRecord running = make_record("running");
        selected_writer.report_run_start(4, std::nullopt);
        selected_writer.report_test_start(ended);
        selected_writer.report_test_start(running);
        selected_writer.report_result(ended, RunResult::failed(), 1ms, "", state);
        if (interrupted) {
            selected_writer.end_interrupted(SIGTERM);
        } else {
            state.failed = 1;
            state.run_time = 5ms;
            selected_writer.report_run_end(state);
        }
        std::string document;
        for (const std::string_view piece : selected_writer.document()) document += piece;
        expect_valid(document);
        EXPECT_EQ(xpath_string(document, "//testsuite/@tests"), "4");
        EXPECT_EQ(xpath_string(document, "//testsuite/@skipped"), interrupted ? "2" : "3");
        const std::string message = interrupted
                                        ? "not started: the run was interrupted by SIGTERM before this test started"
                                        : "not started: the run stopped at its first failure (fail-fast)";
        for (const char* name : {"never_a", "never_b"}) {
            EXPECT_EQ(xpath_string(document, "//testcase[@name='"s + name + "']/skipped/@message"), message);
            EXPECT_EQ(xpath_string(document, "//testcase[@name='"s + name + "']/@time"), "0");
        }
        EXPECT_EQ(xpath_string(document, "count(//testcase[@name='ended'])"), "1");
        EXPECT_EQ(xpath_string(document, "count(//testcase[@name='running'])"), "1");
    }
}

// Details meant for another test, or left over, never reach the wrong one.
TEST_F(JunitFileWriterTest, DetailsBelongToTheNextResultOfTheirTestOnly) {
    const TestRecord first = make_record("first");
    const TestRecord second = make_record("second");
    writer.report_run_start(2, std::nullopt);
    writer.report_test_start(first);
    writer.report_test_start(second);
    writer.report_failure_details(first, {"meant for first", "first's notes"});
    writer.report_result(second, RunResult::failed(), 1ms, "", state);
    writer.report_result(first, RunResult::failed(), 1ms, "", state);
    writer.report_run_end(state);
    const std::string document = text();
    EXPECT_EQ(xpath_string(document, "count(//failure[@message])"), "0");
    EXPECT_EQ(xpath_string(document, "//testcase[@name='first']/failure"), "");
}

// The failed tries of a test tried again: each its own element with the
// try's message, type, failure text (its output, the runner's message and
// the notes) and output; flakyFailure under a test that passed in the end,
// even one that printed nothing, rerunFailure under one that failed every
// try, beside the last try's own failure. Tries meant for another test are
// not written under this one.
TEST_F(JunitFileWriterTest, FailedTriesAreFlakyOrRerunFailures) {
    const TestRecord flaky = make_record("flaky");
    const TestRecord broken = make_record("broken");
    const TestRecord steady = make_record("steady");
    writer.report_run_start(3, std::nullopt);

    TestTries flaky_tries{.made = 3, .allowed = 3, .failed = {}};
    flaky_tries.failed.push_back(
        {RunResult::failed(), 1ms, "\nthread 'flaky' panicked\nbusy <index>\n", {"busy <index>", "note: exit 7\n"}});
    flaky_tries.failed.push_back({RunResult::time_limit_exceeded(), 9ms, "", {}});
    writer.report_tries(flaky, flaky_tries);
    run_one(flaky, RunResult::passed(), 2ms);

    TestTries broken_tries{.made = 2, .allowed = 2, .failed = {}};
    broken_tries.failed.push_back({RunResult::failed_with_message("did not panic\nat x"), 1ms, "", {}});
    writer.report_tries(broken, broken_tries);
    run_one(broken, RunResult::failed_with_message("did not panic"), 2ms, "out");

    writer.report_tries(broken, broken_tries);
    run_one(steady, RunResult::passed(), 2ms);
    writer.report_run_end(state);

    const std::string document = text();
    expect_valid(document);
    EXPECT_NE(document.find(R"(    <testcase name="flaky" classname="live_tests" time="0.002">
      <flakyFailure message="busy &lt;index&gt;" type="assert">
      <stackTrace>
thread 'flaky' panicked
busy &lt;index&gt;
note: exit 7
</stackTrace>
      <system-out>
thread 'flaky' panicked
busy &lt;index&gt;
</system-out>
      </flakyFailure>
      <flakyFailure message="time limit exceeded" type="timeout">
      <stackTrace/>
      </flakyFailure>
    </testcase>
)"),
              std::string::npos)
        << document;
    const std::string rerun = R"(
      <rerunFailure message="did not panic" type="assert">
      <stackTrace>note: did not panic
at x
</stackTrace>
      </rerunFailure>
      <system-out>out</system-out>
    </testcase>
)";
    const std::size_t rerun_at = document.find(rerun);
    ASSERT_NE(rerun_at, std::string::npos) << document;
    // After the test's own failure, which is the last try's.
    EXPECT_LT(document.find(R"(<failure message="did not panic")"), rerun_at);
    EXPECT_NE(document.find(R"(<testcase name="steady" classname="live_tests" time="0.002"/>)"), std::string::npos);
    EXPECT_EQ(xpath_string(document, "count(//flakyFailure)"), "2");
    EXPECT_EQ(xpath_string(document, "count(//rerunFailure)"), "1");
    EXPECT_EQ(xpath_string(document, "/testsuites/@failures"), "1");
}

}  // namespace
}  // namespace runner
