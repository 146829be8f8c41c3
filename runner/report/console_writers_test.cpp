// The pretty and terse writers, driven the way the run loop drives them, with
// colour sequences replaced by visible markers so that every expectation shows
// exactly which bytes are coloured. Every expectation reads only what has been
// flushed (FlushedFile), so a piece left in the stdio buffer fails the test.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "runner/platform/file.hpp"
#include "runner/report/output.hpp"
#include "runner/report/output_error.hpp"
#include "runner/report/pretty_writer.hpp"
#include "runner/report/terse_writer.hpp"
#include "runner/report/writer.hpp"
#include "runner/report/writers.hpp"
#include "runner/testing/devices.hpp"
#include "runner/testing/flushed_file.hpp"
#include "runner/testing/records.hpp"
#include "runner/testing/scratch_dir.hpp"

// The expected reports below stand a report line a source line, which a
// formatter would break apart at every `+`.
// clang-format off
namespace runner {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The markers stand in the order red, green, yellow, followed by the reset. A coloured pass
// therefore reads <G>ok</>, and a misplaced reset shows up as plain text in a failed comparison.
const TerminalColours marker_colours{{"<R>", "<G>", "<Y>"}, "</>"};

using test_support::make_record;
using test_support::with_kind;

// The run loop's side of the calls: each result is reported first and only
// then counted and listed in RunState, and a FailedWithMessage result has
// "note: <message>" appended to its captured bytes before it is listed.
class RunDriver {
public:
    // Keeps a reference to the writer, which must outlive the driver. The two settings go straight
    // into RunState, since the writers read them there when the run ends.
    explicit RunDriver(ReportWriter& writer, std::size_t filtered_out = 0, bool show_output = false)
        : writer_(writer) {
        state.filtered_out = filtered_out;
        state.show_output = show_output;
    }

    // The same count goes into RunState and to the writer, so the two cannot disagree. It need not
    // match the number of results a test then sends: one terse test announces 200 and stops at
    // 178.
    void start(std::size_t count, std::optional<std::uint64_t> seed = std::nullopt) {
        state.total = count;
        writer_.report_run_start(count, seed);
    }

    // Takes the output by value because it ends up in one of RunState's lists. The time is only
    // passed on to the writer; the driver itself never judges a test by it.
    void result(const TestRecord& r, const RunResult& result, std::string output = {},
                std::optional<nanoseconds> time = std::nullopt) {
        // Must come before the switch, for two reasons. The writer has to see a state that does
        // not yet count this test: on the 87th pass, state.passed is still 86. And `output` is
        // moved from below, so reporting it later would hand over an emptied string.
        writer_.report_result(r, result, time, output, state);
        switch (result.kind) {
            case RunResult::Kind::Passed:
                ++state.passed;
                state.successes.emplace_back(r, std::move(output));
                break;
            case RunResult::Kind::Failed:
                ++state.failed;
                state.failures.emplace_back(r, std::move(output));
                break;
            case RunResult::Kind::FailedWithMessage:
                ++state.failed;
                // The message must be present, as it is dereferenced unchecked. The note gets no
                // newline of its own, so in a section it is followed by the single newline that
                // ends the block, with no blank line from the output itself.
                state.failures.emplace_back(r, std::move(output) + "note: " + *result.message);
                break;
            case RunResult::Kind::Ignored:
                ++state.ignored;
                state.ignores.emplace_back(r, std::move(output));
                break;
            case RunResult::Kind::TimeLimitExceeded:
                ++state.failed;
                // A time failure raises the same `failed` count as the others but goes into its
                // own list. That is why a summary can say "2 failed" while the failures section
                // names one test.
                state.time_failures.emplace_back(r, std::move(output));
                break;
        }
    }

    // A single-worker test: started, then its result.
    void test(const TestRecord& r, const RunResult& res, std::string output = {},
              std::optional<nanoseconds> time = std::nullopt) {
        // The start and the result follow each other directly, as with one worker. Tests of
        // several workers call report_test_start and result separately, to interleave them.
        writer_.report_test_start(r);
        result(r, res, std::move(output), time);
    }

    bool finish(std::optional<nanoseconds> run_time) {
        // The time has to be in the state before the writer is asked to end the run, as the
        // summary line reads it from there. The value returned is the writer's verdict on the run,
        // which the tests check beside the text.
        state.run_time = run_time;
        return writer_.report_run_end(state);
    }

    // Public so that tests can set what the driver has no call for: flaky_fails and the list of
    // flaky tests.
    RunState state;

private:
    ReportWriter& writer_;
};

// Gives each test an empty file and an output that writes into it with the visible markers.
// Expectations can therefore cover the report from its first byte.
class ConsoleReportTest : public testing::Test {
protected:
    // Returns everything flushed since the test began, not just the latest part. A test that makes
    // several runs in one file has to cut off the earlier ones by length.
    std::string text() const { return file_.flushed(); }

    // Declared before out_, which is built from file_.get(). Members are initialised in the order
    // of declaration and destroyed in reverse, so the file is there for as long as the output that
    // uses it.
    FlushedFile file_;
    ReportOutput out_{file_.get(), marker_colours};
};

// Starts with a newline, so a block that shows it has an empty line between the "---- beta_fails
// stdout ----" header and the text.
const std::string panic_report =
    "\nthread 'beta_fails' (7) panicked at tests/live_tests.cpp:40:5:\nassertion failed: found\n";

// --- Pretty: whole runs --------------------------------------------------------

class PrettyRunTest : public ConsoleReportTest, public testing::WithParamInterface<bool> {
protected:
    // The marker when colour is in use, nothing otherwise.
    std::string paint(std::string_view marker) const { return GetParam() ? std::string(marker) : std::string(); }
};

// Sends each kind of result but the time limit through one worker, with and without colour. Two
// passes, two failures and two ignored tests make up the six announced; the three filtered out are
// counted apart.
TEST_P(PrettyRunTest, SingleWorkerRunWithEveryResult) {
    PrettyWriter writer(out_, {.use_colour = GetParam(), .time_options = std::nullopt, .multi_threaded = false});
    RunDriver run(writer, 3);
    const TestRecord listed = make_record("golden_list_empty");
    const TestRecord beta = make_record("beta_fails");
    TestRecord skipped = make_record("skipped_with_reason");
    skipped.ignore = true;
    skipped.ignore_message = "needs the network";
    TestRecord skipped_plain = make_record("skipped_plain");
    skipped_plain.ignore = true;
    TestRecord zulu = make_record("Zulu_should_panic");
    zulu.should_panic = ShouldPanic::Any;
    TestRecord panics = make_record("panics_as_expected");
    panics.should_panic = ShouldPanic::Any;

    run.start(6);
    // This output must not appear in the report: show_output is off and the test passed. The same
    // goes for the panic text of panics_as_expected below.
    run.test(listed, RunResult::passed(), "captured but not shown\n");
    run.test(beta, RunResult::failed(), panic_report);
    // The reason is given both in the record and in the result, yet the expected line ends at
    // "ignored", just like that of the test without a reason.
    run.test(skipped, RunResult::ignored(std::string("needs the network")));
    run.test(skipped_plain, RunResult::ignored(std::nullopt));
    // No output was captured, so the block in the failures section consists of the driver's "note:
    // " line alone.
    run.test(zulu, RunResult::failed_with_message("test did not panic as expected at tests/live_tests.cpp:50:4"));
    run.test(panics, RunResult::passed(), panic_report);
    EXPECT_FALSE(run.finish(1234ms));

    const std::string ok = paint("<G>") + "ok" + paint("</>");
    const std::string failed = paint("<R>") + "FAILED" + paint("</>");
    const std::string ignored = paint("<Y>") + "ignored" + paint("</>");
    // The two lists of failures differ in order: beta_fails came first and has the first block,
    // but 'Z' (0x5A) sorts before 'b' (0x62) among the names. The 1234 ms of the run are cut to
    // two decimals, 1.23s.
    EXPECT_EQ(text(), "\nrunning 6 tests\n"
                      "test golden_list_empty ... " + ok + "\n"
                      "test beta_fails ... " + failed + "\n"
                      "test skipped_with_reason ... " + ignored + "\n"
                      "test skipped_plain ... " + ignored + "\n"
                      "test Zulu_should_panic ... " + failed + "\n"
                      "test panics_as_expected ... " + ok + "\n"
                      // Blocks in arrival order, names in byte order.
                      "\nfailures:\n"
                      "\n"
                      "---- beta_fails stdout ----\n" + panic_report + "\n"
                      "---- Zulu_should_panic stdout ----\n"
                      "note: test did not panic as expected at tests/live_tests.cpp:50:4\n"
                      "\nfailures:\n"
                      "    Zulu_should_panic\n"
                      "    beta_fails\n"
                      "\ntest result: " + failed + ". 2 passed; 2 failed; 2 ignored; 0 measured; 3 filtered out;"
                      " finished in 1.23s\n\n");
}

// With several workers, a prefix written at the start of a test would be split from its result by
// other tests' lines. The pretty writer is therefore expected to stay silent at the start and to
// write the whole line with the result.
TEST_P(PrettyRunTest, MultiThreadedRunWritesThePrefixWithTheResult) {
    TimeOptions times;
    times.enforce = true;
    PrettyWriter writer(out_, {.use_colour = GetParam(), .time_options = times, .multi_threaded = true});
    RunDriver run(writer, 0);
    const TestRecord slow = make_record("slow");
    const TestRecord quick = make_record("quick");
    const TestRecord broken = make_record("broken");

    // The seed is 2^64 - 1, the largest 64-bit value, so a signed or narrower conversion on the
    // way to the text would show.
    run.start(3, 18446744073709551615u);
    writer.report_test_start(slow);
    writer.report_test_start(quick);
    writer.report_test_start(broken);
    // Checked before a result comes in: three tests have started and only the run's first line is
    // out.
    EXPECT_EQ(text(), "\nrunning 3 tests (shuffle seed: 18446744073709551615)\n");
    writer.report_long_running(slow);
    // Results arrive as quick, broken, slow although slow started first; the report follows the
    // order of arrival.
    run.result(quick, RunResult::passed(), {}, 120ms);
    run.result(broken, RunResult::failed(), "broken output\n", 10ms);
    // The driver hands over the verdict itself, so this test covers how an exceeded limit is
    // shown, not how it is detected.
    run.result(slow, RunResult::time_limit_exceeded(), "still going\n", 61500ms);
    EXPECT_FALSE(run.finish(61600ms));

    // The time failure gets a section of its own after the ordinary failures, each with its title
    // twice. Both tests are in the "2 failed" of the summary. The result word and the time are
    // coloured separately, hence the reset directly followed by another <R>.
    EXPECT_EQ(text(), "\nrunning 3 tests (shuffle seed: 18446744073709551615)\n"
                      "test slow has been running for over 60 seconds\n"
                      "test quick ... " + paint("<G>") + "ok" + paint("</>") + " <0.120s>\n"
                      "test broken ... " + paint("<R>") + "FAILED" + paint("</>") + " <0.010s>\n"
                      "test slow ... " + paint("<R>") + "FAILED (time limit exceeded)" + paint("</>") +
                      paint("<R>") + " <61.500s>" + paint("</>") + "\n"
                      "\nfailures:\n"
                      "\n---- broken stdout ----\nbroken output\n\n"
                      "\nfailures:\n"
                      "    broken\n"
                      "\nfailures (time limit exceeded):\n"
                      "\n---- slow stdout ----\nstill going\n\n"
                      "\nfailures (time limit exceeded):\n"
                      "    slow\n"
                      "\ntest result: " + paint("<R>") + "FAILED" + paint("</>") +
                      ". 1 passed; 2 failed; 0 ignored; 0 measured; 0 filtered out; finished in 61.60s\n\n");
}

INSTANTIATE_TEST_SUITE_P(Colour, PrettyRunTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) {
                             // Names the two instances after the parameter, so a failure reads
                             // Coloured or Plain instead of 0 or 1.
                             return param.param ? "Coloured" : "Plain";
                         });

// With one worker the prefix is written and flushed at the start, with no newline, since the
// result is to complete the same line.
TEST_F(ConsoleReportTest, PrettySingleWorkerPrefixStandsAloneWhileTheTestRuns) {
    PrettyWriter writer(out_, {});
    writer.report_test_start(make_record("golden_list_empty"));
    // A test printing with capture off lands right here.
    EXPECT_EQ(text(), "test golden_list_empty ... ");
}

// An empty list of ordinary failures leaves out the "failures:" section even though the run
// failed. The slow test has no output either, so its own section is the title twice and the name.
// Without a run time the summary ends after the filtered count.
TEST_F(ConsoleReportTest, PrettyOnlyTimeFailuresSkipTheFailuresSection) {
    TimeOptions times;
    times.enforce = true;
    PrettyWriter writer(out_, {.use_colour = false, .time_options = times, .multi_threaded = false});
    RunDriver run(writer);
    run.start(1);
    run.test(make_record("slow"), RunResult::time_limit_exceeded(), {}, 1s);
    EXPECT_FALSE(run.finish(std::nullopt));
    EXPECT_EQ(text(), "\nrunning 1 test\n"
                      "test slow ... FAILED (time limit exceeded) <1.000s>\n"
                      "\nfailures (time limit exceeded):\n"
                      "\nfailures (time limit exceeded):\n"
                      "    slow\n"
                      "\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out\n\n");
}

// Only `talks` has a block, because empty outputs are skipped, but all three tests are listed and
// sorted by name.
TEST_F(ConsoleReportTest, PrettySuccessesWithShowOutput) {
    PrettyWriter writer(out_, {});
    RunDriver run(writer, 0, true);
    run.start(3);
    run.test(make_record("quiet_b"), RunResult::passed());
    // \xC3 opens a two-byte sequence that '(' cannot continue. The lead byte alone becomes U+FFFD
    // (EF BF BD), and the '(' stays as it is.
    run.test(make_record("talks"), RunResult::passed(), "bad byte \xC3( here\n");
    run.test(make_record("quiet_a"), RunResult::passed());
    EXPECT_TRUE(run.finish(500ms));
    EXPECT_EQ(text(), "\nrunning 3 tests\n"
                      "test quiet_b ... ok\n"
                      "test talks ... ok\n"
                      "test quiet_a ... ok\n"
                      "\nsuccesses:\n"
                      "\n---- talks stdout ----\nbad byte \xEF\xBF\xBD( here\n\n"
                      "\nsuccesses:\n"
                      "    quiet_a\n"
                      "    quiet_b\n"
                      "    talks\n"
                      "\ntest result: ok. 3 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out;"
                      " finished in 0.50s\n\n");
}

// When no test has output, the blank line that opens the blocks is left out as well, so the two
// titles are separated only by the second one's own leading newline.
TEST_F(ConsoleReportTest, PrettySuccessesWithoutAnyOutputShowTheTitleTwice) {
    PrettyWriter writer(out_, {});
    RunDriver run(writer, 0, true);
    run.start(1);
    run.test(make_record("quiet"), RunResult::passed());
    EXPECT_TRUE(run.finish(std::nullopt));
    EXPECT_EQ(text(), "\nrunning 1 test\ntest quiet ... ok\n"
                      "\nsuccesses:\n\nsuccesses:\n    quiet\n"
                      "\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out\n\n");
}

// Five replacement characters are expected: one for \xFF, one for the truncated \xE2\x82, and
// three for \xED\xA0\x80, as \xA0 may not follow \xED in UTF-8. The report differs here from
// to_utf16, which turns those three bytes back into a lone surrogate.
TEST_F(ConsoleReportTest, InvalidUtf8InFailureOutputIsReplaced) {
    TerseWriter writer(out_, {});
    RunDriver run(writer);
    run.start(1);
    run.test(make_record("garbled"), RunResult::failed(), "\xFF\xE2\x82 tail \xED\xA0\x80\n");
    run.finish(std::nullopt);
    // Looks for the block alone, since the rest of the report is not the point here; the whole
    // text is printed if the block is absent.
    EXPECT_NE(text().find("---- garbled stdout ----\n\xEF\xBF\xBD\xEF\xBF\xBD tail "
                          "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\n\n"),
              std::string::npos)
        << text();
}

// The seed is optional rather than 0 by default, because 0 is a valid seed that must be shown; the
// table has a case for it.
struct RunStartCase {
    std::size_t count;
    std::optional<std::uint64_t> seed;
    std::string_view line;
};

TEST_F(ConsoleReportTest, RunStartLine) {
    const RunStartCase cases[] = {
        {0, std::nullopt, "\nrunning 0 tests\n"},
        {1, std::nullopt, "\nrunning 1 test\n"},
        {14, std::nullopt, "\nrunning 14 tests\n"},
        {1, 0, "\nrunning 1 test (shuffle seed: 0)\n"},
        {2, 1765432100123, "\nrunning 2 tests (shuffle seed: 1765432100123)\n"},
    };
    for (const RunStartCase& c : cases) {
        // Both writers must print the same line. Colour is on, yet the expected texts hold no
        // markers, so this line is also shown to stay uncoloured.
        for (const bool terse : {false, true}) {
            // Each combination gets its own file, which hides the fixture's, so the comparison
            // covers the whole content without cutting off earlier lines.
            FlushedFile file;
            ReportOutput out(file.get(), marker_colours);
            const WriterConfig coloured{.use_colour = true, .time_options = std::nullopt, .multi_threaded = false};
            // The two branches make different pointer types. Naming the base pointer in the first
            // gives the conditional expression a common type, to which the second converts.
            const std::unique_ptr<ReportWriter> writer =
                terse ? std::unique_ptr<ReportWriter>(std::make_unique<TerseWriter>(out, coloured))
                      : std::make_unique<PrettyWriter>(out, coloured);
            writer->report_run_start(c.count, c.seed);
            EXPECT_EQ(file.flushed(), c.line) << (terse ? "terse" : "pretty");
        }
    }
}

// A filter that matches nothing leaves zero tests, and that counts as success. The 2 ms of the run
// show as 0.00s after rounding to two decimals.
TEST_F(ConsoleReportTest, NothingSelectedIsASuccessfulRun) {
    PrettyWriter writer(out_, {.use_colour = true, .time_options = std::nullopt, .multi_threaded = true});
    RunDriver run(writer, 14);
    run.start(0);
    EXPECT_TRUE(run.finish(2ms));
    EXPECT_EQ(text(), "\nrunning 0 tests\n"
                      "\ntest result: <G>ok</>. 0 passed; 0 failed; 0 ignored; 0 measured; 14 filtered out;"
                      " finished in 0.00s\n\n");
}

// Ignored tests do not turn the verdict. In the terse form each `i` has its own pair of markers
// and the reason is not shown; the newline that opens the summary ends the line of characters, so
// no blank line comes between.
TEST_F(ConsoleReportTest, OnlyIgnoredTestsIsASuccessfulRun) {
    TerseWriter writer(out_, {.use_colour = true, .time_options = std::nullopt, .multi_threaded = false});
    RunDriver run(writer);
    run.start(2);
    run.test(make_record("a"), RunResult::ignored(std::nullopt));
    run.test(make_record("b"), RunResult::ignored(std::string("why")));
    EXPECT_TRUE(run.finish(std::nullopt));
    EXPECT_EQ(text(), "\nrunning 2 tests\n<Y>i</><Y>i</>"
                      "\ntest result: <G>ok</>. 0 passed; 0 failed; 2 ignored; 0 measured; 0 filtered out\n\n");
}

// --- Pretty: the time suffix ---------------------------------------------------

struct TimeSuffixCase {
    // One time for one kind of test, with the suffix that the limits given by
    // TimeSuffixTest::limits lead to. Times are in nanoseconds so that a case can lie just below a
    // limit.
    TestKind kind;
    nanoseconds time;
    std::string_view suffix;  // as written with colour in use
};

// Limits: unit 50/100 ms, integration 200/300 ms (not the default, so the
// configured limits must be the ones read), doc 500/1000 ms, unclassified
// fixed at 60/120 s. Reaching a limit exactly counts.
const TimeSuffixCase time_suffix_cases[] = {
    {TestKind::Integration, 199ms, " <0.199s>"},
    {TestKind::Integration, 200ms, "<Y> <0.200s></>"},
    {TestKind::Integration, 299999999ns, "<Y> <0.300s></>"},  // shows as 0.300 but is below critical
    {TestKind::Integration, 300ms, "<R> <0.300s></>"},
    {TestKind::Integration, 512400us, "<R> <0.512s></>"},
    {TestKind::Unit, 49ms, " <0.049s>"},
    {TestKind::Unit, 50ms, "<Y> <0.050s></>"},
    {TestKind::Unit, 100ms, "<R> <0.100s></>"},
    {TestKind::Doc, 250ms, " <0.250s>"},
    {TestKind::Doc, 500ms, "<Y> <0.500s></>"},
    {TestKind::Unclassified, 59999ms, " <59.999s>"},
    {TestKind::Unclassified, 60s, "<Y> <60.000s></>"},
    {TestKind::Unclassified, 120s, "<R> <120.000s></>"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing case would be described by the bytes of the struct.
void PrintTo(const TimeSuffixCase& c, std::ostream* os) {
    *os << c.time.count() << "ns, kind " << static_cast<int>(c.kind) << ": " << testing::PrintToString(c.suffix);
}

class TimeSuffixTest : public ConsoleReportTest, public testing::WithParamInterface<TimeSuffixCase> {
protected:
    // Each pair is the warning limit and then the critical one: reaching the first turns the time
    // yellow, the second red. Nothing is set for unclassified tests, whose limits are not taken
    // from the options. `enforce` is not set here either, and the results sent are passes
    // throughout.
    static TimeOptions limits() {
        TimeOptions times;
        times.unit = {50ms, 100ms};
        times.integration = {200ms, 300ms};
        times.doc = {500ms, 1000ms};
        return times;
    }
};

TEST_P(TimeSuffixTest, ColouredByTheLimitsOfTheTestKind) {
    const TimeSuffixCase& c = GetParam();
    PrettyWriter writer(out_, {.use_colour = true, .time_options = limits(), .multi_threaded = false});
    RunDriver run(writer);
    // The run is never started or finished, so the text is the line of this one test.
    run.test(with_kind(make_record("timed"), c.kind), RunResult::passed(), {}, c.time);
    EXPECT_EQ(text(), "test timed ... <G>ok</>" + std::string(c.suffix) + "\n");
}

// Without colour the times must read the same and carry no sign of the limit reached.
TEST_P(TimeSuffixTest, PlainWithoutColour) {
    const TimeSuffixCase& c = GetParam();
    PrettyWriter writer(out_, {.use_colour = false, .time_options = limits(), .multi_threaded = false});
    RunDriver run(writer);
    run.test(with_kind(make_record("timed"), c.kind), RunResult::passed(), {}, c.time);
    std::string plain(c.suffix);
    // Derives the plain suffix from the coloured one: "<Y> <0.200s></>" becomes " <0.200s>". One
    // search per marker is enough because no suffix in the table holds the same marker twice. The
    // angle brackets around the time are part of the report and stay.
    for (const std::string_view marker : {"<Y>", "<R>", "</>"}) {
        if (const auto at = plain.find(marker); at != std::string::npos) plain.erase(at, marker.size());
    }
    EXPECT_EQ(text(), "test timed ... ok" + plain + "\n");
}

INSTANTIATE_TEST_SUITE_P(Table, TimeSuffixTest, testing::ValuesIn(time_suffix_cases));

// The suffix needs both the options and a time. The first writer gets 5 s but no options; the
// second has options, but its ignored test brings no time. Both write into the same file, one
// after the other.
TEST_F(ConsoleReportTest, NoTimeSuffixWithoutTimeOptionsOrWithoutATime) {
    PrettyWriter untimed(out_, {.use_colour = true, .time_options = std::nullopt, .multi_threaded = false});
    RunDriver(untimed).test(make_record("a"), RunResult::passed(), {}, 5s);
    PrettyWriter timed(out_, {.use_colour = true, .time_options = TimeOptions{}, .multi_threaded = false});
    RunDriver(timed).test(make_record("b"), RunResult::ignored(std::nullopt));
    EXPECT_EQ(text(), "test a ... <G>ok</>\ntest b ... <Y>ignored</>\n");
}

// --- Terse ---------------------------------------------------------------------

TEST_F(ConsoleReportTest, TerseWrapsAfter87ResultsAndBeforeAFailure) {
    TerseWriter writer(out_, {.use_colour = false, .time_options = std::nullopt, .multi_threaded = false});
    RunDriver run(writer);
    run.start(200);
    // The 87th character fills the line, and the progress text and the newline follow at once,
    // without waiting for an 88th result.
    for (int i = 0; i < 87; ++i) run.test(make_record("pass"), RunResult::passed());
    EXPECT_EQ(text(), "\nrunning 200 tests\n" + std::string(87, '.') + " 87/200\n");
    for (int i = 0; i < 87; ++i) run.test(make_record("pass"), RunResult::passed());
    // Leaves the line at one character, so the failure after it has to close the line first. The
    // progress then reads 175/200, the 174 passes and this ignored test; the failure itself is not
    // yet in it.
    run.test(make_record("skip"), RunResult::ignored(std::nullopt));
    run.test(make_record("first_failure"), RunResult::failed(), "out\n");
    // Column 0 again: no progress text between two failures.
    run.test(make_record("second_failure"), RunResult::failed_with_message("test did not panic as expected"));
    run.test(make_record("pass"), RunResult::passed());
    EXPECT_FALSE(run.finish(3s));
    // The last pass stands alone on its line and gets no progress text, as neither a full line nor
    // a failure follows. The summary adds up to the 178 results sent (175 + 2 + 1), not to the 200
    // announced. Only first_failure's output ends in a newline, so only its block is followed by a
    // blank line before the next header.
    EXPECT_EQ(text(), "\nrunning 200 tests\n" + std::string(87, '.') + " 87/200\n" + std::string(87, '.') +
                          " 174/200\n"
                          "i 175/200\n"
                          "first_failure --- FAILED\n"
                          "second_failure --- FAILED\n"
                          "."
                          "\nfailures:\n"
                          "\n---- first_failure stdout ----\nout\n\n"
                          "---- second_failure stdout ----\nnote: test did not panic as expected\n"
                          "\nfailures:\n"
                          "    first_failure\n"
                          "    second_failure\n"
                          "\ntest result: FAILED. 175 passed; 2 failed; 1 ignored; 0 measured; 0 filtered out;"
                          " finished in 3.00s\n\n");
}

// A failure prints no character but still counts as a result: after one failure and three passes
// the progress reads 4/5, not 3/5. As the very first result it finds the line empty and has
// nothing to close.
TEST_F(ConsoleReportTest, TerseFirstResultFailureHasNoProgressText) {
    TerseWriter writer(out_, {.use_colour = true, .time_options = std::nullopt, .multi_threaded = false});
    RunDriver run(writer);
    run.start(5);
    run.test(make_record("first"), RunResult::failed());
    for (int i = 0; i < 3; ++i) run.test(make_record("pass"), RunResult::passed());
    run.test(make_record("fifth"), RunResult::failed());
    EXPECT_EQ(text(), "\nrunning 5 tests\n"
                      "first --- <R>FAILED</>\n"
                      "<G>.</><G>.</><G>.</> 4/5\n"
                      "fifth --- <R>FAILED</>\n");
}

// The warning is written right behind the two dots and ends with a newline, but the writer's count
// of characters in the line goes on. Hence 2 + 85 = 87 results trigger the progress text, although
// only 85 dots stand on that last line.
TEST_F(ConsoleReportTest, TerseLongRunningWarningFollowsResultsOnTheSameLine) {
    TerseWriter writer(out_, {.use_colour = false, .time_options = std::nullopt, .multi_threaded = true});
    RunDriver run(writer);
    run.start(100);
    writer.report_test_start(make_record("slow"));
    for (int i = 0; i < 2; ++i) run.result(make_record("pass"), RunResult::passed());
    writer.report_long_running(make_record("slow"));
    // The warning does not start a new line of results: 85 more fill it.
    for (int i = 0; i < 85; ++i) run.result(make_record("pass"), RunResult::passed());
    EXPECT_EQ(text(), "\nrunning 100 tests\n..test slow has been running for over 60 seconds\n" +
                          std::string(85, '.') + " 87/100\n");
}

// The terse report shows time failures like ordinary ones and has no section for them. The run
// failed, so the "failures:" titles come out, but the list of ordinary failures is empty and "slow
// output" is shown nowhere. With show_output on, the successes come first even in a failed run.
TEST_F(ConsoleReportTest, TerseTimeFailuresHaveNoSectionAndNoTimes) {
    TimeOptions times;
    times.enforce = true;
    TerseWriter writer(out_, {.use_colour = true, .time_options = times, .multi_threaded = false});
    RunDriver run(writer, 0, true);
    run.start(2);
    run.test(make_record("fast"), RunResult::passed(), {}, 5ms);
    run.test(make_record("slow"), RunResult::time_limit_exceeded(), "slow output\n", 2s);
    EXPECT_FALSE(run.finish(2100ms));
    EXPECT_EQ(text(), "\nrunning 2 tests\n"
                      "<G>.</> 1/2\n"
                      "slow --- <R>FAILED</>\n"
                      "\nsuccesses:\n\nsuccesses:\n    fast\n"
                      // Only the two titles: the time failure is counted, not listed.
                      "\nfailures:\n\nfailures:\n"
                      "\ntest result: <R>FAILED</>. 1 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out;"
                      " finished in 2.10s\n\n");
}

// --- List mode -----------------------------------------------------------------

struct ListCase {
    // One listing and its full text. `what` only names the case in messages.
    const char* what;
    ReportFormat format;
    std::vector<std::string_view> tests;
    std::size_t benchmarks;  // listed after the tests with the kind word "benchmark"
    std::string_view expected;
};

// The blank line before the counts appears only if something was listed: the empty pretty listing
// starts directly with "0 tests". Each count has its own plural, so 1 gives "test" or "benchmark"
// and 0 the plural form.
const ListCase list_cases[] = {
    {"pretty, two", ReportFormat::Pretty, {"fork_invalid_src_id_rejected", "fork_no_context_exits_1"}, 0,
     "fork_invalid_src_id_rejected: test\nfork_no_context_exits_1: test\n\n2 tests, 0 benchmarks\n"},
    {"pretty, one", ReportFormat::Pretty, {"golden_list_empty"}, 0, "golden_list_empty: test\n\n1 test, 0 benchmarks\n"},
    {"pretty, none", ReportFormat::Pretty, {}, 0, "0 tests, 0 benchmarks\n"},
    {"pretty, one benchmark", ReportFormat::Pretty, {}, 1, "bench_0: benchmark\n\n0 tests, 1 benchmark\n"},
    {"junit lists like pretty", ReportFormat::Junit, {"a", "b"}, 2,
     "a: test\nb: test\nbench_0: benchmark\nbench_1: benchmark\n\n2 tests, 2 benchmarks\n"},
    {"terse has no count line", ReportFormat::Terse, {"a", "b"}, 0, "a: test\nb: test\n"},
    {"terse, none", ReportFormat::Terse, {}, 0, ""},
};

// Prints the case's label, as the struct's raw bytes would tell a reader nothing.
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.what; }

class ListModeTest : public ConsoleReportTest, public testing::WithParamInterface<ListCase> {};

TEST_P(ListModeTest, ListsNamesAndCounts) {
    const ListCase& c = GetParam();
    // The writer is chosen by format through the factory, which makes the choice for junit part of
    // what is tested.
    const std::unique_ptr<ReportWriter> writer = make_list_writer(c.format, out_);
    ListState state;
    writer->report_listing_start();
    for (const std::string_view name : c.tests) {
        writer->report_listed_test(make_record(name), "test");
        // The test counts beside the calls, as the caller of a writer does, and hands the totals
        // over at the end; the words "test" and "benchmark" only label the lines.
        ++state.tests;
    }
    // Holds two names, so a case in the table may ask for at most two benchmarks; more would read
    // past the end.
    const std::string bench_names[] = {"bench_0", "bench_1"};
    for (std::size_t i = 0; i < c.benchmarks; ++i) {
        writer->report_listed_test(make_record(bench_names[i]), "benchmark");
        ++state.benchmarks;
    }
    writer->report_listing_end(state);
    EXPECT_EQ(text(), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, ListModeTest, testing::ValuesIn(list_cases));

// --- Tries of failing tests ---------------------------------------------------

// A run that tries failing tests again: the flaky pass says so after `ok`,
// in yellow; a failure that used every try says how many; a test that
// passed at once says nothing. The end lists the flaky tests by name with
// each failed try's first line, and the run fails for them only where
// flaky passes fail the run.
TEST_F(ConsoleReportTest, PrettyRetriedTestsShowTheirTriesAndFlakyOnesAreListed) {
    for (const bool flaky_fails : {false, true}) {
        SCOPED_TRACE(flaky_fails);
        // Both rounds write into the fixture's one file. The length before the round marks where
        // its report begins, and the comparison starts there.
        const std::size_t from = text().size();
        PrettyWriter writer(out_, {.use_colour = true, .time_options = std::nullopt, .multi_threaded = false});
        RunDriver run(writer);
        run.state.flaky_fails = flaky_fails;
        run.start(4);
        // The tries are reported before the test's start and result, and show up only at the end
        // of its result line. The `failed` list stays empty here because the closing section takes
        // its lines from RunState::flaky.
        writer.report_tries(make_record("a_flaky"), {.made = 3, .allowed = 3, .failed = {}});
        run.test(make_record("a_flaky"), RunResult::passed());
        // The fields are the name, the try that passed, the tries allowed, and one line for each
        // failed try: passing on the third means two failures.
        run.state.flaky.push_back({"a_flaky", 3, 3, {"busy index", "time limit exceeded"}});
        writer.report_tries(make_record("b_steady"), {.made = 1, .allowed = 3, .failed = {}});
        run.test(make_record("b_steady"), RunResult::passed());
        writer.report_tries(make_record("c_broken"), {.made = 3, .allowed = 3, .failed = {}});
        run.test(make_record("c_broken"), RunResult::failed(), "out\n");
        // Listed by name, whatever order they came in.
        run.state.flaky.push_back({"0_also_flaky", 2, 3, {"first"}});
        // False in both rounds because c_broken failed anyway. Here flaky_fails changes only the
        // title of the flaky section; the next test shows its effect on the verdict.
        EXPECT_FALSE(run.finish(std::nullopt));
        // 0_also_flaky went straight into the flaky list without a result, so the summary counts 2
        // passes. It is listed first since '0' (0x30) sorts before 'a' (0x61).
        EXPECT_EQ(text().substr(from), "\nrunning 4 tests\n"
                          "test a_flaky ... <G>ok</><Y> (flaky: passed on try 3 of 3)</>\n"
                          "test b_steady ... <G>ok</>\n"
                          "test c_broken ... <R>FAILED</> (all 3 tries)\n"
                          "\nfailures:\n"
                          "\n---- c_broken stdout ----\nout\n\n"
                          "\nfailures:\n"
                          "    c_broken\n" +
                          std::string(flaky_fails ? "\nflaky tests (they fail the run: KIVO_TEST_FLAKY_FAILS is set):\n"
                                                  : "\nflaky tests (passed on a later try):\n") +
                          "    0_also_flaky: passed on try 2 of 3\n"
                          "        try 1: first\n"
                          "    a_flaky: passed on try 3 of 3\n"
                          "        try 1: busy index\n"
                          "        try 2: time limit exceeded\n"
                          "\ntest result: <R>FAILED</>. 2 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out\n\n");
    }
}

// Flaky passes alone: the run succeeds, unless they fail it; the terse
// report keeps its characters and lists them at the end as well.
TEST_F(ConsoleReportTest, FlakyPassesFailTheRunOnlyWhenSetTo) {
    for (const bool flaky_fails : {false, true}) {
        SCOPED_TRACE(flaky_fails);
        const std::size_t from = text().size();
        TerseWriter writer(out_, {.use_colour = false, .time_options = std::nullopt, .multi_threaded = false});
        RunDriver run(writer);
        run.state.flaky_fails = flaky_fails;
        run.start(1);
        writer.report_tries(make_record("flaky"), {.made = 2, .allowed = 2, .failed = {}});
        run.test(make_record("flaky"), RunResult::passed());
        run.state.flaky.push_back({"flaky", 2, 2, {"busy"}});
        // The flaky pass is the only result, so the verdict depends on the setting alone. The
        // counts do not move with it: a run that fails for this reason still says "1 passed; 0
        // failed" after FAILED.
        EXPECT_EQ(run.finish(std::nullopt), !flaky_fails);
        EXPECT_EQ(text().substr(from), "\nrunning 1 test\n."
                          "\nflaky tests (" + std::string(flaky_fails ? "they fail the run: KIVO_TEST_FLAKY_FAILS is set" : "passed on a later try") + "):\n"
                          "    flaky: passed on try 2 of 2\n"
                          "        try 1: busy\n"
                          "\ntest result: " + (flaky_fails ? "FAILED" : "ok") +
                          ". 1 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out\n\n");
    }
}

// --- Write errors --------------------------------------------------------------

TEST(ConsoleWriteErrorTest, WriteErrorsEscapeEveryOperation) {
    // Declared before the file, so the file is closed before the directory goes away.
    const test_support::ScratchDir dir;
    const auto device = test_support::make_full_device(dir.path());
    // Not every system lets the test make such a device, and without one there is no write error
    // to provoke.
    if (!device) GTEST_SKIP() << "no full device can be made here";
    const platform::UniqueFile full(std::fopen(device->string().c_str(), "w"));
    ASSERT_TRUE(full);
    // Standard I/O buffers short texts, so the device's error may appear only at the flush. An
    // operation that wrote without flushing would return normally and fail its check below.
    ReportOutput out(full.get());
    // Two error_codes are equal only if value and category both match, so OutputError must carry
    // the errno value in the generic category.
    const std::error_code no_space(ENOSPC, std::generic_category());
    PrettyWriter pretty(out, {});
    TerseWriter terse(out, {});
    const TestRecord r = make_record("a");
    const RunState state;

    // Runs one operation and returns the code of its OutputError. An operation that does not throw
    // gives an empty code, which differs from no_space and fails the check; an exception of
    // another type is not caught here and fails the test.
    const auto error_of = [](auto&& operation) -> std::error_code {
        try {
            operation();
        } catch (const OutputError& e) {
            return e.code();
        }
        return {};
    };
    EXPECT_EQ(error_of([&] { pretty.report_run_start(1, std::nullopt); }), no_space);
    EXPECT_EQ(error_of([&] { pretty.report_test_start(r); }), no_space);
    EXPECT_EQ(error_of([&] { pretty.report_listed_test(r, "test"); }), no_space);
    // The state is empty and the captured output too, so the single character of a pass is what
    // has to reach the device.
    EXPECT_EQ(error_of([&] { terse.report_result(r, RunResult::passed(), std::nullopt, {}, state); }), no_space);
    EXPECT_EQ(error_of([&] { terse.report_run_end(state); }), no_space);
}

}  // namespace
}  // namespace runner
