/*
 * Pins down the JSON events of the report writer, both as exact text and as what a JSON parser
 * reads back. A fixture joins the writer to an in-memory stream; a test either plays a list of
 * steps through drive_run or calls the report methods by hand, then looks at the collected text.
 * Exact comparisons fix member order, spacing and number format, while the parsed ones check that
 * escaping loses nothing. Run totals come from drive_run in the first style and from a hand-built
 * RunState in the second.
 */
#include "runner/report/json_writer.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "runner/platform/file.hpp"
#include "runner/testing/json_stream.hpp"
#include "runner/testing/report_driver.hpp"
#include "runner/text/escape.hpp"
#include "runner/text/utf8.hpp"

namespace runner {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test_support::drive_run;
using test_support::every_result;
using test_support::make_record;
using test_support::MemoryStream;
using test_support::parse_stream;
using test_support::RunShape;
using test_support::Step;
using namespace test_support::records;

// The member order matters: members are built from top to bottom, and each one here takes the one
// above it. Moving `writer` above `out`, or `out` above `stream`, would hand over an object that
// is not built yet. Destruction runs the other way, so the stream goes last.
class JsonReporterTest : public testing::Test {
protected:
    MemoryStream stream;
    ReportOutput out{stream.get()};
    JsonWriter writer{out};
};

// --- whole run streams ---------------------------------------------------

struct StreamCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    std::string label;
    std::vector<Step> steps;
    // Run-wide settings, apart from the steps: whether a pass shows its output, the filtered
    // count, the seed and the run time.
    RunShape shape;
    // What the end of the run must report, compared with the `success` that drive_run gives back.
    bool success;
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the label when a case fails;
// without it the message would hold a raw byte dump of the struct.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.label; }

class JsonRunStream : public JsonReporterTest, public testing::WithParamInterface<StreamCase> {};

// Compares the text first and then parses it, because a typing mistake in the expected text that
// the writer happened to share would pass the comparison alone. The parsed events are dropped
// here, so that call counts only for the checks made while parsing.
TEST_P(JsonRunStream, WritesEveryEventExactly) {
    const StreamCase& c = GetParam();
    const auto run = drive_run(writer, c.steps, c.shape);
    EXPECT_EQ(run.success, c.success);
    const std::string text = stream.text();
    EXPECT_EQ(text, c.expected);
    parse_stream(text);
}

// The first two cases play the same seven tests, so their differences come from the settings.
// Without times "exec_time" is left out, whereas a time of zero is written as 0. 1.5 ms becomes
// 0.0015 and two seconds become 2, with no padding zeros. The output of a pass appears only with
// show_output, that of a failure in both cases, and an empty output gives no "stdout" at all. The
// totals add up to the test count: 2 passed, 4 failed and 1 ignored make 7, the timed-out test
// being counted as failed.
INSTANTIATE_TEST_SUITE_P(
    Runs, JsonRunStream,
    testing::Values(
        StreamCase{"untimed_without_show_output", every_result(false),
                   RunShape{.show_output = false, .filtered_out = 7, .shuffle_seed = std::nullopt, .run_time = 410ms},
                   false,
                   R"({ "type": "suite", "event": "started", "test_count": 7 }
{ "type": "test", "event": "started", "name": "passes" }
{ "type": "test", "name": "passes", "event": "ok" }
{ "type": "test", "event": "started", "name": "passes_quietly" }
{ "type": "test", "name": "passes_quietly", "event": "ok" }
{ "type": "test", "event": "started", "name": "fails" }
{ "type": "test", "name": "fails", "event": "failed", "stdout": "\nthread 'fails' (7) panicked at tests/x.cpp:3:5:\nboom\n" }
{ "type": "test", "event": "started", "name": "fails_silently" }
{ "type": "test", "name": "fails_silently", "event": "failed" }
{ "type": "test", "event": "started", "name": "fails_with_message" }
{ "type": "test", "name": "fails_with_message", "event": "failed", "stdout": "out", "message": "panicked after reporting success" }
{ "type": "test", "event": "started", "name": "skipped" }
{ "type": "test", "name": "skipped", "event": "ignored" }
{ "type": "test", "event": "started", "name": "too_slow" }
{ "type": "test", "event": "timeout", "name": "too_slow" }
{ "type": "test", "name": "too_slow", "event": "failed", "stdout": "slow output", "reason": "time limit exceeded" }
{ "type": "suite", "event": "failed", "passed": 2, "failed": 4, "ignored": 1, "measured": 0, "filtered_out": 7, "exec_time": 0.41 }
)"},
        StreamCase{"timed_shuffled_with_show_output", every_result(true, "not today"),
                   RunShape{.show_output = true, .filtered_out = 7, .shuffle_seed = 42, .run_time = std::nullopt},
                   false,
                   R"({ "type": "suite", "event": "started", "test_count": 7, "shuffle_seed": 42 }
{ "type": "test", "event": "started", "name": "passes" }
{ "type": "test", "name": "passes", "event": "ok", "exec_time": 0.0015, "stdout": "hello\n" }
{ "type": "test", "event": "started", "name": "passes_quietly" }
{ "type": "test", "name": "passes_quietly", "event": "ok", "exec_time": 2 }
{ "type": "test", "event": "started", "name": "fails" }
{ "type": "test", "name": "fails", "event": "failed", "exec_time": 0.4123456, "stdout": "\nthread 'fails' (7) panicked at tests/x.cpp:3:5:\nboom\n" }
{ "type": "test", "event": "started", "name": "fails_silently" }
{ "type": "test", "name": "fails_silently", "event": "failed", "exec_time": 0 }
{ "type": "test", "event": "started", "name": "fails_with_message" }
{ "type": "test", "name": "fails_with_message", "event": "failed", "exec_time": 0.03, "stdout": "out", "message": "panicked after reporting success" }
{ "type": "test", "event": "started", "name": "skipped" }
{ "type": "test", "name": "skipped", "event": "ignored", "message": "not today" }
{ "type": "test", "event": "started", "name": "too_slow" }
{ "type": "test", "event": "timeout", "name": "too_slow" }
{ "type": "test", "name": "too_slow", "event": "failed", "exec_time": 1.2, "stdout": "slow output", "reason": "time limit exceeded" }
{ "type": "suite", "event": "failed", "passed": 2, "failed": 4, "ignored": 1, "measured": 0, "filtered_out": 7 }
)"},
        StreamCase{"nothing_selected",
                   {},
                   RunShape{.show_output = false, .filtered_out = 14, .shuffle_seed = std::nullopt, .run_time = 1ms},
                   true,
                   R"({ "type": "suite", "event": "started", "test_count": 0 }
{ "type": "suite", "event": "ok", "passed": 0, "failed": 0, "ignored": 0, "measured": 0, "filtered_out": 14, "exec_time": 0.001 }
)"},
        StreamCase{"only_ignored",
                   {{&skipped, RunResult::ignored(std::nullopt), std::nullopt, ""}},
                   RunShape{.show_output = false, .filtered_out = 13, .shuffle_seed = std::nullopt, .run_time = 2s},
                   true,
                   R"({ "type": "suite", "event": "started", "test_count": 1 }
{ "type": "test", "event": "started", "name": "skipped" }
{ "type": "test", "name": "skipped", "event": "ignored" }
{ "type": "suite", "event": "ok", "passed": 0, "failed": 0, "ignored": 1, "measured": 0, "filtered_out": 13, "exec_time": 2 }
)"}),
    [](const testing::TestParamInfo<StreamCase>& row) { return row.param.label; });

// --- listing ---------------------------------------------------------------

TEST_F(JsonReporterTest, ListingWritesDiscoveryEventsWithSpans) {
    // The second argument is the line, used for both start_line and end_line. The end column is
    // the start column plus the length of the name: 4 + 23 = 27 here, and 4 + 8 = 12 for the two
    // shorter names below.
    const TestRecord plain = make_record("fork_no_context_exits_1", 273);
    TestRecord marked = make_record("slow_one", 12);
    marked.ignore = true;
    marked.ignore_message = "needs network";
    // One backslash in the value. The event must carry two, since a lone one would start a JSON
    // escape.
    marked.source_path = "tests\\live_tests.cpp";
    const TestRecord bench = make_record("bench_it", 99);

    writer.report_listing_start();
    writer.report_listed_test(plain, "test");
    writer.report_listed_test(marked, "test");
    writer.report_listed_test(bench, "benchmark");
    // No total is passed in; the "total" of 3 in the closing event is 2 tests plus 1 benchmark.
    // The ignored test is already among the 2, so it is not added again.
    writer.report_listing_end(ListState{.tests = 2, .benchmarks = 1, .ignored = 1});

    const std::string text = stream.text();
    // In a raw string literal backslashes stand for themselves, so the doubled one below is
    // exactly what the stream must hold.
    EXPECT_EQ(text, R"({ "type": "suite", "event": "discovery" }
{ "type": "test", "event": "discovered", "name": "fork_no_context_exits_1", "ignore": false, "ignore_message": "", "source_path": "tests/live_tests.cpp", "start_line": 273, "start_col": 4, "end_line": 273, "end_col": 27 }
{ "type": "test", "event": "discovered", "name": "slow_one", "ignore": true, "ignore_message": "needs network", "source_path": "tests\\live_tests.cpp", "start_line": 12, "start_col": 4, "end_line": 12, "end_col": 12 }
{ "type": "benchmark", "event": "discovered", "name": "bench_it", "ignore": false, "ignore_message": "", "source_path": "tests/live_tests.cpp", "start_line": 99, "start_col": 4, "end_line": 99, "end_col": 12 }
{ "type": "suite", "event": "completed", "tests": 2, "benchmarks": 1, "total": 3, "ignored": 1 }
)");
    const auto events = parse_stream(text);
    ASSERT_EQ(events.size(), 5u);
    // Parsing undoes the escape, so the path is back to a single backslash.
    EXPECT_EQ(events[2]["source_path"], "tests\\live_tests.cpp");
}

// --- hostile values ----------------------------------------------------------

// The kind of a listed test comes from the caller at run time, so it is
// escaped like any other text.
TEST_F(JsonReporterTest, ListedKindIsEscaped) {
    // Holds a quote, a backslash and a line feed. Unescaped, the quote would end the JSON string
    // early and the line feed would split the event in two.
    const std::string kind = "te\"st\\\n";
    writer.report_listed_test(make_record("a", 1), kind);
    const auto events = parse_stream(stream.text());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], kind);
}

// Quotes, backslashes, control characters, line feeds, CDATA terminators and
// ill-formed UTF-8 in every escaped member: each event stays one line that a
// JSON reader accepts, and reads back as the decoded value.
TEST_F(JsonReporterTest, HostileValuesStayOneParsableLineEach) {
    // Ends in two kinds of ill-formed UTF-8: a byte that can never occur, and a two-byte lead
    // followed by "(" instead of a continuation byte.
    const std::string name = "q\"uote\\back\nline\ttab\x01\x1b\x7f]]><?\xff\xc3(";
    // The space after \xfe is needed: a hex escape takes in every hex digit that follows, so the
    // "e" of "end" would otherwise become part of it.
    const std::string message = "msg \"x\"\r\n\xfe end";
    // The `s` suffix keeps the length of the literal. Built from a plain char pointer, the string
    // would stop at the \x00 and the rest would go untested. A cut-off three-byte sequence and a
    // complete four-byte character follow, so both replacing and keeping are covered.
    const std::string output = "line1\nline2\r\n\x00\x02 ]]> <? \xe2\x82 \xf0\x9f\x98\x80\\"s;
    const std::string path = "dir\\sub\\\"odd\"\n.cpp";
    TestRecord hostile = make_record(name, 5);
    hostile.source_path = path;
    // Set without setting `ignore`: the listing carries the message whether or not the test is
    // ignored.
    hostile.ignore_message = message;

    writer.report_listing_start();
    writer.report_listed_test(hostile, "test");
    writer.report_listing_end(ListState{.tests = 1, .benchmarks = 0, .ignored = 0});
    // The first step is marked long-running, which puts a timeout event between its start and its
    // result. The three steps together cover a message with a failure, a failure without one, and
    // an ignored test that has output.
    const std::vector<Step> steps = {
        {&hostile, RunResult::failed_with_message(message), 1ms, output, /*long_running=*/true},
        {&hostile, RunResult::failed(), std::nullopt, output},
        {&hostile, RunResult::ignored(message), std::nullopt, output},
    };
    drive_run(writer, steps,
              RunShape{.show_output = true, .filtered_out = 0, .shuffle_seed = std::nullopt, .run_time = std::nullopt});

    const auto events = parse_stream(stream.text());
    // 3 listing events, run start, 3 x (start, result), 1 timeout, run end.
    ASSERT_EQ(events.size(), 3u + 1u + 6u + 1u + 1u);
    // JSON text must be valid Unicode, so the raw bytes cannot come back as they were; the
    // expected value is the name with its ill-formed parts replaced.
    const std::string decoded_name = utf8_lossy(name);
    for (const auto& event : events) {
        // Suite events carry no name, so they are passed over.
        if (event.contains("name")) {
            EXPECT_EQ(event["name"], decoded_name);
        }
    }
    // Events 0 to 2 are the listing and 3 is the run start. The first step takes 4 to 6 because of
    // its timeout event, the second 7 and 8, the third 9 and 10, which puts the results at 6, 8
    // and 10. The path is valid UTF-8 and is compared as it is.
    EXPECT_EQ(events[1]["source_path"], path);
    EXPECT_EQ(events[1]["ignore_message"], utf8_lossy(message));
    EXPECT_EQ(events[6]["message"], utf8_lossy(message));
    EXPECT_EQ(events[6]["stdout"], utf8_lossy(output));
    EXPECT_EQ(events[8]["stdout"], utf8_lossy(output));
    EXPECT_EQ(events[8]["event"], "failed");
    // Output shows for every result but a pass without --show-output.
    EXPECT_EQ(events[10]["event"], "ignored");
    EXPECT_EQ(events[10]["stdout"], utf8_lossy(output));
}

// --- how events reach the stream --------------------------------------------

// In a run that tries failing tests again each result carries its tries,
// and only the result after them; a flaky pass that fails the run makes the
// run's event "failed" with nothing counted as failed.
TEST_F(JsonReporterTest, TriesGoIntoTheNextResultOnly) {
    const TestRecord flaky = make_record("flaky");
    // Kept by hand because this test calls the writer directly: the counts change between the
    // calls just as the lines below set them.
    RunState state;
    state.total = 2;
    state.flaky_fails = true;
    writer.report_run_start(2, std::nullopt);
    // Must come before the result it belongs to. Of these numbers only `made` reaches the event,
    // as "tries": 2.
    writer.report_tries(flaky, {.made = 2, .allowed = 3, .failed = {}});
    writer.report_result(flaky, RunResult::passed(), std::nullopt, "", state);
    state.passed = 1;
    state.flaky.push_back({"flaky", 2, 3, {"busy"}});
    // No tries are reported for this test, so its event must have no "tries" member; a count left
    // over from the flaky test would show up here.
    writer.report_result(make_record("plain"), RunResult::failed(), 1500us, "", state);
    state.failed = 1;
    EXPECT_FALSE(writer.report_run_end(state));
    // With no failed test left, only the flaky entry together with flaky_fails can still make the
    // run fail.
    state.failed = 0;
    EXPECT_FALSE(writer.report_run_end(state));
    EXPECT_EQ(stream.text(),
              "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 2 }\n"
              "{ \"type\": \"test\", \"name\": \"flaky\", \"event\": \"ok\", \"tries\": 2 }\n"
              "{ \"type\": \"test\", \"name\": \"plain\", \"event\": \"failed\", \"exec_time\": 0.0015 }\n"
              "{ \"type\": \"suite\", \"event\": \"failed\", \"passed\": 1, \"failed\": 1, \"ignored\": 0, "
              "\"measured\": 0, \"filtered_out\": 0 }\n"
              "{ \"type\": \"suite\", \"event\": \"failed\", \"passed\": 1, \"failed\": 0, \"ignored\": 0, "
              "\"measured\": 0, \"filtered_out\": 0 }\n");
    // The flaky entry stays in the state, so this shows that the flag, not the entry alone,
    // decides.
    state.flaky_fails = false;
    EXPECT_TRUE(writer.report_run_end(state));
}

}  // namespace
}  // namespace runner
