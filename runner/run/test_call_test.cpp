/*
 * Tests how one test is run and judged. Small test functions with known endings are wrapped in
 * records; the RunTest cases pass them through run_test on the calling thread and read the details
 * and output that come back. The JudgeOutcome cases skip the running: they build a TestOutcome by
 * hand and give it to judge_outcome with a chosen time, so no case has to wait for a limit to
 * pass. Runs made one after another on the same thread also show that nothing of one test reaches
 * the next.
 */
#include "runner/run/test_call.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "runner/check.hpp"
#include "runner/core/capture.hpp"
#include "runner/testing/records.hpp"

namespace {

using namespace std::chrono_literals;
using runner::RunResult;
using runner::ShouldPanic;
using runner::TestKind;
using runner::TestOutcome;
using runner::TestRecord;
using Kind = RunResult::Kind;

std::optional<std::string> passes() { return std::nullopt; }
std::optional<std::string> fails_check() {
    // The failure comes from this check, not from the return value: nullopt is also what the
    // passing functions return.
    runner::check(false, "boom");
    return std::nullopt;
}
// Hands the runner notes, then fails.
std::optional<std::string> notes_then_fails() {
    // Handed over ahead of the failing check, so that the notes are already there when the test
    // fails.
    runner::add_failure_notes("note: the tool said no");
    runner::check(false, "boom");
    return std::nullopt;
}
// A tool run that hit its time limit, then a failed check.
std::optional<std::string> times_out_then_fails() {
    runner::mark_failure_timeout();
    // Only the first of these lines becomes the headline, and it loses its "note: " and its
    // closing colon; the "--- a.stdout" line stays out of it.
    runner::add_failure_notes("note: standard output differs from the golden file a.stdout:\n--- a.stdout\n");
    runner::check(false, "boom");
    return std::nullopt;
}
// Sets the mark but does not fail, so the mark has to be dropped with this test instead of staying
// for the one run after it.
std::optional<std::string> times_out_then_passes() {
    runner::mark_failure_timeout();
    return std::nullopt;
}

// Only the unit limits are replaced: warn at 10ms, critical at 30ms. The other kinds keep the
// defaults of TimeOptions, which the time table below relies on for 1000ms (integration) and 120s
// (unclassified).
runner::TimeOptions short_unit_limits(bool enforce) {
    runner::TimeOptions t;
    t.enforce = enforce;
    t.unit = {10ms, 30ms};
    return t;
}

// The path and the 7 come back in the messages for a missing panic, as "at src/demo.cpp:7:4";
// changing either here breaks those expected texts.
TestRecord record(std::string_view name, runner::TestFunction function) {
    return runner::test_support::make_record(name, 7, function, "src/demo.cpp");
}

TestRecord expecting(std::string_view name, runner::TestFunction function, ShouldPanic expectation,
                     std::string_view text = {}) {
    TestRecord r = record(name, function);
    r.should_panic = expectation;
    r.expected_panic_text = text;
    return r;
}

// The result keeps a failing test's notes whether or not its output shows
// them, for reports that show them whatever the setting; an expected
// failure is a pass and keeps none.
TEST(RunTest, KeepsTheNotesOfAFailureWithItsResult) {
    // Not used by name, but it must live as long as the runs below: the config asks for captured
    // output, and run_main likewise sets up a capture before it runs tests.
    const runner::OutputCapture capture;
    for (const bool explain : {false, true}) {
        // Filled in field order: capture on, no time options, no time measured, then explain.
        // Retries stay at 0, so a failing function is called once.
        const runner::TestConfig config{true, std::nullopt, false, explain};
        const auto failed = runner::run_test({0, record("fails", notes_then_fails)}, config);
        // Printed in the output when explained, else kept apart for the reports.
        EXPECT_EQ(failed.failure_details.notes, explain ? "" : "note: the tool said no\n");
        // Checks both directions: with explain the notes are the very end of the output, after the
        // failure report; without it the output must not end with them.
        EXPECT_EQ(failed.output.ends_with("note: the tool said no\n"), explain) << failed.output;
        // The same function, now expected to fail: its notes must show up neither in the details
        // nor in the output, even with explain on.
        const auto expected = runner::run_test({1, expecting("fails", notes_then_fails, ShouldPanic::Any)}, config);
        EXPECT_EQ(expected.result, RunResult::passed());
        EXPECT_EQ(expected.failure_details.notes, "");
        EXPECT_EQ(expected.output.find("the tool said no"), std::string::npos);
    }
}

// The first line of the notes and a tool's time limit stay with the
// failure's details whether the notes went into the output or not; a test
// that passes leaves no time-limit mark for the next one.
TEST(RunTest, KeepsWhatTheNotesSayFirstAndATimeLimitWithTheFailure) {
    const runner::OutputCapture capture;
    for (const bool explain : {false, true}) {
        SCOPED_TRACE(explain);
        const runner::TestConfig config{true, std::nullopt, false, explain};
        const auto failed = runner::run_test({0, record("fails", times_out_then_fails)}, config);
        // The headline comes from the notes, while first_line comes from the message of the failed
        // check; the two must not be mixed up.
        EXPECT_EQ(failed.failure_details.headline, "standard output differs from the golden file a.stdout");
        EXPECT_EQ(failed.failure_details.first_line, "boom");
        EXPECT_TRUE(failed.failure_details.timed_out);
        const auto passed = runner::run_test({1, record("passes", times_out_then_passes)}, config);
        EXPECT_TRUE(passed.failure_details.empty());
        // The order of the three runs matters. This function sets no mark and hands over no notes,
        // so a time limit or headline found here could only be left over from the runs before it.
        const auto next = runner::run_test({2, record("fails", fails_check)}, config);
        EXPECT_FALSE(next.failure_details.timed_out);
        EXPECT_EQ(next.failure_details.headline, "");
    }
}

// The judgement of one outcome, without threads.
struct JudgeCase {
    const char* label;
    ShouldPanic expectation;
    std::string_view expected_text;
    // Empty in one case, to show that the message then leaves out the whole " at path:line:column"
    // part.
    std::string_view source_path;
    TestOutcome outcome;
    // Compared as a whole, so the message text counts as well as the kind.
    RunResult expected;
};

TEST(JudgeOutcome, ExpectationTable) {
    using OK = TestOutcome::Kind;
    // The message say "no" followed by a newline is shown quoted on one line: its inner quotes and
    // the newline appear as escapes.
    const std::string quoted_message =
        "panic did not contain expected string\n      panic message: "
        "\"say \\\"no\\\"\\n\"\n expected substring: \"range\"";
    // With an expected text, containing it is enough and case counts: "range" is found in "out of
    // range!" but not in "RANGE". A thrown value that is not a string fails there, whatever its
    // type, though it satisfies Any.
    const JudgeCase cases[] = {
        {"none_returned", ShouldPanic::None, "", "src/demo.cpp", {OK::Returned, ""}, RunResult::passed()},
        {"none_failed", ShouldPanic::None, "", "src/demo.cpp", {OK::FailedWithText, "x"}, RunResult::failed()},
        {"none_value", ShouldPanic::None, "", "src/demo.cpp", {OK::FailedWithValue, "int"}, RunResult::failed()},
        {"any_failed", ShouldPanic::Any, "", "src/demo.cpp", {OK::FailedWithText, "x"}, RunResult::passed()},
        {"any_value", ShouldPanic::Any, "", "src/demo.cpp", {OK::FailedWithValue, "int"}, RunResult::passed()},
        {"any_returned",
         ShouldPanic::Any,
         "",
         "src/demo.cpp",
         {OK::Returned, ""},
         RunResult::failed_with_message("test did not panic as expected at src/demo.cpp:7:4")},
        {"any_returned_no_path",
         ShouldPanic::Any,
         "",
         "",
         {OK::Returned, ""},
         RunResult::failed_with_message("test did not panic as expected")},
        {"text_returned",
         ShouldPanic::WithText,
         "range",
         "src/demo.cpp",
         {OK::Returned, ""},
         RunResult::failed_with_message("test did not panic as expected at src/demo.cpp:7:4")},
        {"text_contained",
         ShouldPanic::WithText,
         "range",
         "src/demo.cpp",
         {OK::FailedWithText, "out of range!"},
         RunResult::passed()},
        {"text_whole",
         ShouldPanic::WithText,
         "range",
         "src/demo.cpp",
         {OK::FailedWithText, "range"},
         RunResult::passed()},
        {"text_case_differs",
         ShouldPanic::WithText,
         "range",
         "src/demo.cpp",
         {OK::FailedWithText, "RANGE"},
         RunResult::failed_with_message(
             "panic did not contain expected string\n      panic message: \"RANGE\"\n expected substring: \"range\"")},
        {"text_escaped",
         ShouldPanic::WithText,
         "range",
         "src/demo.cpp",
         {OK::FailedWithText, "say \"no\"\n"},
         RunResult::failed_with_message(quoted_message)},
        {"text_value",
         ShouldPanic::WithText,
         "a\"b",
         "src/demo.cpp",
         {OK::FailedWithValue, "std::vector<int>"},
         RunResult::failed_with_message("expected panic with string value,\n found non-string value: "
                                        "`std::vector<int>`\n     expected substring: \"a\\\"b\"")},
    };
    for (const JudgeCase& c : cases) {
        TestRecord r = expecting("t", passes, c.expectation, c.expected_text);
        // Replaces the path that the helper put in, so that a case can do without one.
        r.source_path = c.source_path;
        EXPECT_EQ(runner::judge_outcome(r, c.outcome, std::nullopt, std::nullopt), c.expected) << c.label;
        // Without enforced limits a run time changes nothing.
        EXPECT_EQ(runner::judge_outcome(r, c.outcome, 1h, short_unit_limits(false)), c.expected) << c.label;
    }
}

// Expectation first, time second: a failure that was expected counts as a pass and can still
// exceed the limit, while a real failure stays Failed however long it took.
TEST(JudgeOutcome, TimeLimitAppliesAtTheCriticalTimeToPassesOnly) {
    struct TimeCase {
        const char* label;
        TestKind kind;
        ShouldPanic expectation;
        TestOutcome::Kind outcome;
        std::chrono::nanoseconds time;
        Kind expected;
    };
    using OK = TestOutcome::Kind;
    // The critical time itself is already too long: 30ms less 1ns passes, 30ms does not. At 20ms
    // only the warning time of 10ms is exceeded, which leaves the result alone.
    const TimeCase cases[] = {
        {"below_critical", TestKind::Unit, ShouldPanic::None, OK::Returned, 30ms - 1ns, Kind::Passed},
        {"at_critical", TestKind::Unit, ShouldPanic::None, OK::Returned, 30ms, Kind::TimeLimitExceeded},
        {"above_warn_only", TestKind::Unit, ShouldPanic::None, OK::Returned, 20ms, Kind::Passed},
        {"failed_stays_failed", TestKind::Unit, ShouldPanic::None, OK::FailedWithText, 1s, Kind::Failed},
        {"expected_failure_is_a_pass", TestKind::Unit, ShouldPanic::Any, OK::FailedWithText, 1s,
         Kind::TimeLimitExceeded},
        {"integration_below", TestKind::Integration, ShouldPanic::None, OK::Returned, 999ms, Kind::Passed},
        {"integration_at", TestKind::Integration, ShouldPanic::None, OK::Returned, 1000ms, Kind::TimeLimitExceeded},
        {"unclassified_below", TestKind::Unclassified, ShouldPanic::None, OK::Returned, 119s, Kind::Passed},
        {"unclassified_at", TestKind::Unclassified, ShouldPanic::None, OK::Returned, 120s, Kind::TimeLimitExceeded},
    };
    for (const TimeCase& c : cases) {
        TestRecord r = expecting("t", passes, c.expectation);
        r.kind = c.kind;
        // The detail "x" is the same for each case and has no effect, since none of them expects a
        // text.
        const auto result = runner::judge_outcome(r, {c.outcome, "x"}, c.time, short_unit_limits(true));
        EXPECT_EQ(result.kind, c.expected) << c.label;
    }
    // Without a measured time there is nothing to enforce.
    TestRecord r = record("t", passes);
    // The empty braces make a default outcome, which is Returned, so the enforced limits are the
    // only thing that could turn this pass into something else.
    EXPECT_EQ(runner::judge_outcome(r, {}, std::nullopt, short_unit_limits(true)), RunResult::passed());
}

}  // namespace
