/*
 * Runs run_tests and list_tests for real on small made-up tests and checks what reaches the report
 * writer, the log file and the returned outcome. The test functions leave what they see in the
 * globals of probe, while RecordingReporter keeps the writer calls in order as events, which most
 * cases compare with an expected trace. The RunLoop fixture resets probe and turns its own members
 * into a RunConfig, so a case sets members first, calls run, and then reads outcome, writer and
 * probe. Where threads must meet in a certain order, tests wait on probe::blocking and
 * probe::release instead of relying on timing.
 */
#include "runner/run/run_loop.hpp"
#include "runner/run/test_call.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cfenv>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "runner/check.hpp"
#include "runner/core/capture.hpp"
#include "runner/platform/platform.hpp"
#include "runner/platform/system.hpp"
#include "runner/report/output_error.hpp"
#include "runner/run/select.hpp"
#include "runner/testing/files.hpp"
#include "runner/testing/records.hpp"
#include "runner/testing/scratch_dir.hpp"
#include "runner/testing/waits.hpp"

namespace {

using namespace std::chrono_literals;
using runner::RunOptions;
using runner::RunResult;
using runner::RunState;
using runner::ShouldPanic;
using runner::TestKind;
using runner::TestRecord;
using Kind = RunResult::Kind;

// Test functions are plain function pointers and cannot capture, so what
// they observe lives here. Each test resets it in SetUp, after every thread
// of the previous test has ended.
namespace probe {
// Raised by passes, fails_check and fails_twice_then_passes alone. A case that counts runs through
// it must build its records on these functions; the sleeping and blocking ones leave it at 0.
std::atomic<int> calls{0};
// Tests inside counts_concurrency at this moment; max_running keeps the highest value this
// reached.
std::atomic<int> running{0};
std::atomic<int> max_running{0};
// The gate that blocks_until_released and blocks_then_fails wait at. Once open it stays open until
// reset, so a test that arrives late walks straight through.
runner::test_support::Watched<bool> release{false};
// Counts threads that have ended, not tests that have returned; ExitSignal raises it.
runner::test_support::Watched<int> exited{0};
// Tests that have reached the gate. It is not lowered when they pass it, so a value above 0 says
// that a test got there, not that one is still waiting.
runner::test_support::Watched<int> blocking{0};
std::atomic<int> tool_runs_ended{0};
// The interrupt that interrupts_with_sigterm requests. A case must set it before the run, because
// the test function uses the pointer without a null check.
std::atomic<runner::RunInterrupt*> interrupt{nullptr};
std::atomic<int> blocked_tries{0};
std::vector<std::string> started_names;  // written under start_order_lock
std::set<std::uint64_t> thread_ids;      // written under start_order_lock
std::mutex start_order_lock;

// What a test saw of its thread as it started.
struct ThreadView {
    std::string name;
    std::string system_name;  // as the system holds it
    // Filled in by waits_for_its_system_name alone; the other views keep false.
    bool named_in_time = false;
    std::string captured_before;
    int rounding = 0;
    int error_number = 0;
    std::uint64_t id = 0;
};
std::vector<ThreadView> thread_views;  // written by one worker only

// The vectors and the set are cleared without taking start_order_lock, so no test thread of an
// earlier run may still be at work. Cases that run several times in a loop call this between the
// runs for the same reason as SetUp does.
void reset() {
    calls = 0;
    running = 0;
    max_running = 0;
    release.store(false);
    exited.store(0);
    blocking.store(0);
    tool_runs_ended = 0;
    interrupt = nullptr;
    blocked_tries = 0;
    started_names.clear();
    thread_ids.clear();
    thread_views.clear();
}

// Stands in for ending the tools: a test blocked "in its tool" goes on.
void end_tool_runs() {
    // Counted so that a case can tell one call for the whole run from one call per running test.
    ++tool_runs_ended;
    release.store(true);
}

// Counts a thread's exit; it fires after everything the thread's function
// did, including the push of its result.
struct ExitSignal {
    bool armed = false;
    // As a thread_local object this is destroyed when its thread ends, not when the test function
    // returns. A thread that is kept for several tests therefore counts once, however many
    // blocking tests it ran.
    ~ExitSignal() {
        if (armed) {
            exited.add(1);
        }
    }
};

void wait_for_exits(int count) {
    exited.wait_until([count](int seen) { return seen >= count; });
}
}  // namespace probe

// An empty return value is how a test function says that it passed; a returned text is a failure
// message, as in returns_text.
std::optional<std::string> passes() {
    ++probe::calls;
    return std::nullopt;
}
std::optional<std::string> fails_check() {
    ++probe::calls;
    // The failure comes from this check and not from the return value below, which alone would
    // mean a pass. Its report is located in this file, which the cases rely on to tell it from
    // failures located at the test's record.
    runner::check(false, "boom");
    return std::nullopt;
}
// Hands the runner notes, then fails or passes.
std::optional<std::string> notes_then_fails() {
    // Has no newline at its end, unlike the other notes here. The pattern in
    // FailureNotesFollowTheReportOnlyWhenExplained still demands one after it, so it also covers
    // how the runner ends an unfinished line.
    runner::add_failure_notes("note: the tool said no");
    runner::check(false, "boom");
    return std::nullopt;
}
std::optional<std::string> notes_then_passes() {
    runner::add_failure_notes("note: never shown\n");
    return std::nullopt;
}
std::optional<std::string> returns_text() { return "could not open fixture"; }
// Not raised by a check, so nothing has reported it by the time it leaves the function; the runner
// has to write the report from the exception's text.
std::optional<std::string> throws_runtime_error() { throw std::runtime_error("from the depths"); }
// A thrown value with no text at all: reports can name its type, `int`, but have no message to
// compare with an expected one.
std::optional<std::string> throws_int() { throw 42; }
// Notes for the JUnit file, then a failure whose message runs over lines.
std::optional<std::string> two_notes_then_fails() {
    runner::add_failure_notes("note: first\n");
    runner::add_failure_notes("note: second\n");
    // Two lines on purpose: the failure details must carry "two" alone as the first line, while
    // the two notes above arrive joined in the order they were added.
    runner::check(false, "two\nlines");
    return std::nullopt;
}
std::optional<std::string> junit_notes_then_passes() {
    runner::add_failure_notes("never shown\n");
    return std::nullopt;
}
std::optional<std::string> prints() {
    // Goes through write rather than the << operator, so unformatted output is covered too. The 8
    // counts the seven letters and the newline.
    std::cout.write("printed\n", 8);
    return std::nullopt;
}
std::optional<std::string> sleeps_700ms() {
    std::this_thread::sleep_for(700ms);
    return std::nullopt;
}
std::optional<std::string> sleeps_40ms() {
    // Over both of the limits, 10 ms and 30 ms, that short_unit_limits sets, so a unit test with
    // this body is too slow whichever of them is applied.
    std::this_thread::sleep_for(40ms);
    return std::nullopt;
}
std::optional<std::string> counts_concurrency() {
    {
        // The lock covers the two notes alone. Held across the sleep below, it would make the
        // tests wait for one another and max_running could never pass 1.
        const std::lock_guard lock(probe::start_order_lock);
        probe::started_names.emplace_back(runner::current_thread_name());
        probe::thread_ids.insert(runner::platform::os_thread_id());
    }
    const int now = ++probe::running;
    int seen = probe::max_running.load();
    // Raises the maximum without a lock. A failed exchange loads the current value into `seen`,
    // and the loop tests again: with now = 2 and seen = 1, if another thread stores 3 first, the
    // exchange fails, seen becomes 3, and 2 > 3 ends the loop without lowering the maximum.
    while (now > seen && !probe::max_running.compare_exchange_weak(seen, now)) {
    }
    // Long enough for the tests on the other threads to start meanwhile, so that the count of
    // running tests really reaches the number of workers.
    std::this_thread::sleep_for(100ms);
    --probe::running;
    return std::nullopt;
}
// Notes what the test found of its thread, then changes what a test can
// change of it and prints.
std::optional<std::string> looks_at_then_changes_its_thread() {
    probe::ThreadView view;
    view.name = runner::current_thread_name();
    view.system_name = runner::platform::os_thread_name();
    view.captured_before = runner::thread_captured_output();
    view.rounding = std::fegetround();
    view.error_number = errno;
    view.id = runner::platform::os_thread_id();
    // The view is stored before the changes below, so it shows the thread as the test got it.
    // There is no lock, which is why this function belongs in runs with one worker.
    probe::thread_views.push_back(view);

    // Rounding mode and errno belong to the thread and would outlast the test. They are left
    // changed here, so the next test on this thread sees the defaults only if the run loop puts
    // them back.
    std::fesetround(FE_UPWARD);
    errno = EIO;
    std::cout << "printed by " << runner::current_thread_name() << "\n";
    return std::nullopt;
}
// Looks at its thread as the test above does, waiting up to 10 seconds for
// the system to hold the test's own name.
std::optional<std::string> waits_for_its_system_name() {
    // The deadline keeps the case from hanging when the name never comes; named_in_time then stays
    // false and the case fails on that.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (runner::platform::os_thread_name() != runner::current_thread_name() &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    looks_at_then_changes_its_thread();
    // The call above has just pushed this test's view, so back() is its own. The comparison uses
    // the name stored there, not a fresh reading.
    probe::thread_views.back().named_in_time = probe::thread_views.back().system_name == runner::current_thread_name();
    return std::nullopt;
}
std::optional<std::string> interrupts_with_sigterm() {
    // The request is made on the test's own thread while the test still counts as running, so the
    // result it returns afterwards comes too late to be delivered.
    probe::interrupt.load()->request(SIGTERM);
    return std::nullopt;
}
// Interrupts once a test is blocked until released.
std::optional<std::string> interrupts_a_blocked_test() {
    // Without this wait the interrupt could come before the blocking test has started, and that
    // test's start would be missing from the expected trace.
    probe::blocking.wait_until([](int seen) { return seen > 0; });
    return interrupts_with_sigterm();
}
std::optional<std::string> blocks_until_released() {
    // Created the first time this thread gets here and destroyed at the thread's end. It is armed
    // in the next step, before the wait, so the exit is counted whenever the gate opens.
    thread_local probe::ExitSignal signal;
    signal.armed = true;
    probe::blocking.add(1);
    probe::release.wait_until([](bool released) { return released; });
    return std::nullopt;
}

// Fails its first two calls, each with output, a message and notes of its
// own, then passes.
std::optional<std::string> fails_twice_then_passes() {
    // The incremented value is this call's own number, so tries 1 and 2 fail and try 3 passes. The
    // number goes into output, note and message, which lets a case tell whose text it has been
    // given.
    const int call = ++probe::calls;
    std::cout << "call " << call << "\n";
    if (call <= 2) {
        runner::add_failure_notes("note: busy on call " + std::to_string(call) + "\n");
        runner::check(false, "busy on call " + std::to_string(call) + "\nand more");
    }
    return std::nullopt;
}
// Fails once released, counting its calls.
std::optional<std::string> blocks_then_fails() {
    // Counted before the wait, so a further try would show as 2 even if it were never released.
    ++probe::blocked_tries;
    probe::blocking.add(1);
    probe::release.wait_until([](bool released) { return released; });
    runner::check(false, "released");
    return std::nullopt;
}
// Fails once another test blocks.
std::optional<std::string> fails_once_a_test_blocks() {
    // The count is not lowered again, so when this test is retried it waits on the first try at
    // most and then fails at once.
    probe::blocking.wait_until([](int seen) { return seen > 0; });
    runner::check(false, "boom");
    return std::nullopt;
}

// Sets limits for unit tests, so a record must have its kind set to Unit to be measured against
// them. `enforce` decides whether going over them turns a pass into a failure or the time is
// merely reported.
runner::TimeOptions short_unit_limits(bool enforce) {
    runner::TimeOptions t;
    t.enforce = enforce;
    t.unit = {10ms, 30ms};
    return t;
}

TestRecord record(std::string_view name, runner::TestFunction function) {
    return runner::test_support::make_record(name, 7, function, "src/demo.cpp");
}

// Built on passes, so an ignored test that did run would show in probe::calls.
TestRecord ignored(std::string_view name, std::optional<std::string_view> message) {
    return runner::ignored(record(name, passes), message);
}

// The text matters for ShouldPanic::WithText; with ShouldPanic::Any it is left empty.
TestRecord expecting(std::string_view name, runner::TestFunction function, ShouldPanic expectation,
                     std::string_view text = {}) {
    TestRecord r = record(name, function);
    r.should_panic = expectation;
    r.expected_panic_text = text;
    return r;
}

// One call of the writer, with a copy of what it was shown.
struct Event {
    // Names the call and tells which other fields mean anything: count and seed belong to
    // run_start, list to listing_end, result, times and output to result, and state to result and
    // run_end. The rest keep their defaults.
    std::string what;
    std::string name;
    RunResult result;
    bool has_time = false;
    std::optional<std::chrono::nanoseconds> exec_time;
    std::string output;
    RunState state;
    std::size_t count = 0;
    std::optional<std::uint64_t> seed;
    runner::ListState list;
};

// Has no lock of its own although calls come from several threads: it depends on the run loop
// letting one thread at a time talk to the writer. Its members are to be read after the run has
// returned.
class RecordingReporter final : public runner::ReportWriter {
public:
    std::vector<Event> events;
    // Throws from report_result when set, like a failed write.
    bool fail_results = false;
    // Called first in report_result, when set.
    std::function<void()> before_result;

    void report_listing_start() override { add("listing_start"); }
    void report_listed_test(const TestRecord& r, std::string_view kind) override {
        add("listed").name = std::string(r.name) + " " + std::string(kind);
    }
    void report_listing_end(const runner::ListState& state) override { add("listing_end").list = state; }
    void report_run_start(std::size_t count, std::optional<std::uint64_t> seed) override {
        Event& e = add("run_start");
        e.count = count;
        e.seed = seed;
    }
    void report_test_start(const TestRecord& r) override { add("start").name = r.name; }
    // Kept apart from `events`, with the name of the next result, so that
    // the traces stay those of the fixed formats.
    void report_failure_details(const TestRecord& r, const runner::FailureDetails& d) override {
        // The last field stays empty until report_result fills it in with the name of the test it
        // is called for.
        details.push_back({std::string(r.name), d, {}});
    }
    struct Details {
        std::string name;
        runner::FailureDetails details;
        // The result that followed.
        std::string next_result;
    };
    std::vector<Details> details;
    void report_long_running(const TestRecord& r) override { add("long").name = r.name; }
    // Kept apart as well, with the name of the next result.
    void report_tries(const TestRecord& r, const runner::TestTries& t) override {
        tries.push_back({std::string(r.name), t, {}});
    }
    struct Tries {
        std::string name;
        runner::TestTries tries;
        std::string next_result;
    };
    std::vector<Tries> tries;
    void report_result(const TestRecord& r, const RunResult& result, std::optional<std::chrono::nanoseconds> time,
                       std::string_view output, const RunState& state) override {
        // Runs before anything is recorded, so a hook that blocks here holds the delivery with no
        // trace of the result yet.
        if (before_result) {
            before_result();
        }
        // Thrown before the event is added. That is why the traces in
        // OutputErrorFromTheWriterStopsTheRun end in a start, with no result after it.
        if (fail_results) {
            throw runner::OutputError(std::make_error_code(std::errc::broken_pipe));
        }
        // Only the latest details are marked, and only the first time, so the name is that of the
        // result directly after them. Had the details of a been followed by the result of b, this
        // would hold "b" and the case comparing it with "a" would fail.
        if (!details.empty() && details.back().next_result.empty()) details.back().next_result = r.name;
        if (!tries.empty() && tries.back().next_result.empty()) tries.back().next_result = r.name;
        Event& e = add("result");
        e.name = r.name;
        e.result = result;
        e.has_time = time.has_value();
        e.exec_time = time;
        e.output = output;
        e.state = state;
    }
    bool report_run_end(const RunState& state) override {
        add("run_end").state = state;
        return state.success();
    }

    // The calls as short words: "start a", "result a", "long a", ...
    std::vector<std::string> trace() const {
        std::vector<std::string> words;
        for (const Event& e : events) {
            // Calls without a test, such as run_start, give one word. Details and tries are kept
            // in their own lists and do not show up here.
            words.push_back(e.name.empty() ? e.what : e.what + " " + e.name);
        }
        return words;
    }
    // Finds the first result with this name, so a case that runs the same tests repeatedly must
    // clear `events` in between or it would read the earlier run. A missing result throws, which
    // fails the case instead of comparing against some other event.
    const Event& result_of(std::string_view name) const {
        for (const Event& e : events) {
            if (e.what == "result" && e.name == name) {
                return e;
            }
        }
        throw std::logic_error("no result for " + std::string(name));
    }
    // Needs at least one event. It is the run_end, with the final counters, only when the run got
    // as far as its summary.
    const Event& last() const { return events.back(); }

private:
    // The reference is good until the next call, since the vector may move its elements when it
    // grows. Callers fill the event in at once and keep no reference.
    Event& add(std::string what) {
        events.emplace_back().what = std::move(what);
        return events.back();
    }
};

std::vector<std::string> names_of(const std::vector<runner::TestOutput>& list) {
    std::vector<std::string> names;
    for (const auto& [r, output] : list) {
        names.emplace_back(r.name);
    }
    return names;
}

// A registry of records owned by the test.
struct Registry {
    std::vector<TestRecord> records;
    std::vector<const TestRecord*> pointers;

    // The pointers are taken once the records have reached their final place. `records` must not
    // grow afterwards, and a copy of a Registry would still point into the records of the one it
    // was copied from.
    explicit Registry(std::vector<TestRecord> rs) : records(std::move(rs)) {
        for (const TestRecord& r : records) {
            pointers.push_back(&r);
        }
    }
    std::span<const TestRecord* const> span() const { return pointers; }
};

class RunLoop : public testing::Test {
protected:
    void SetUp() override { probe::reset(); }

    // Members that a case does not set give a plain run: one try per test, tools ended through
    // probe, five seconds to wind down. The writer is shared by all runs of a case, so their
    // events add up unless the case clears them.
    runner::RunOutcome run(const Registry& registry, std::size_t workers = 1,
                           std::chrono::nanoseconds long_running_after = 60s, runner::LogFile* log = nullptr) {
        runner::RunConfig settings;
        settings.worker_count = workers;
        settings.log_file = log;
        settings.long_running_after = long_running_after;
        settings.end_tool_runs = ends_tools;
        settings.wind_down_limit = wind_down_limit;
        settings.interrupt = &interrupt;
        settings.explain = explain;
        settings.retries = retries;
        settings.flaky_fails = flaky_fails;
        return runner::run_tests(registry.span(), options, writer, settings);
    }

    bool explain = false;
    std::size_t retries = 0;
    bool flaky_fails = false;

    // Tests blocked until released stay blocked when this is null.
    void (*ends_tools)() = probe::end_tool_runs;
    std::chrono::nanoseconds wind_down_limit = 5s;
    runner::RunInterrupt interrupt;
    const runner::OutputCapture capture;
    RunOptions options;
    RecordingReporter writer;
};

TEST_F(RunLoop, OneWorkerDeliversEachTestInOrderWithCountersBeforeInclusion) {
    const Registry registry({record("a_pass", passes), record("b_fail", fails_check),
                             ignored("c_ignored", "needs a network"), ignored("d_ignored", std::nullopt)});
    const auto outcome = run(registry);

    EXPECT_EQ(writer.trace(), (std::vector<std::string>{"run_start", "start a_pass", "result a_pass", "start b_fail",
                                                        "result b_fail", "start c_ignored", "result c_ignored",
                                                        "start d_ignored", "result d_ignored", "run_end"}));
    EXPECT_EQ(writer.events[0].count, 4u);
    EXPECT_FALSE(writer.events[0].seed);

    const Event& a = writer.result_of("a_pass");
    EXPECT_EQ(a.result, RunResult::passed());
    // The state handed over with a result does not include that result yet. a_pass sees all
    // counters at 0, b_fail sees passed = 1 and failed = 0, and the failure of b_fail first shows
    // in the state that comes with c_ignored.
    EXPECT_EQ(a.state.passed + a.state.failed + a.state.ignored, 0u);
    EXPECT_EQ(a.state.total, 4u);
    const Event& b = writer.result_of("b_fail");
    EXPECT_EQ(b.result, RunResult::failed());
    EXPECT_EQ(b.state.passed, 1u);
    EXPECT_EQ(b.state.failed, 0u);
    EXPECT_NE(b.output.find("\nthread 'b_fail' ("), std::string::npos) << b.output;
    EXPECT_NE(b.output.find(") panicked at runner/run/run_loop_test.cpp:"), std::string::npos) << b.output;
    EXPECT_EQ(writer.result_of("c_ignored").result, RunResult::ignored("needs a network"));
    EXPECT_EQ(writer.result_of("c_ignored").state.failed, 1u);
    EXPECT_EQ(writer.result_of("d_ignored").result, RunResult::ignored(std::nullopt));
    EXPECT_EQ(writer.result_of("d_ignored").state.ignored, 1u);
    EXPECT_FALSE(a.has_time);
    EXPECT_EQ(probe::calls, 2) << "ignored tests must not run";

    const RunState& end = writer.last().state;
    EXPECT_EQ(end.passed, 1u);
    EXPECT_EQ(end.failed, 1u);
    EXPECT_EQ(end.ignored, 2u);
    EXPECT_EQ(end.filtered_out, 0u);
    EXPECT_TRUE(end.run_time.has_value());
    EXPECT_EQ(names_of(end.successes), std::vector<std::string>{"a_pass"});
    EXPECT_EQ(names_of(end.failures), std::vector<std::string>{"b_fail"});
    EXPECT_EQ(names_of(end.ignores), (std::vector<std::string>{"c_ignored", "d_ignored"}));
    EXPECT_FALSE(outcome.success);
    EXPECT_FALSE(outcome.abandoned_tests);
}

// The filter "alpha" also matches "alphabet", so two tests run and beta is the one filtered out.
// The total counts the selection, 2, not the three records in the registry.
TEST_F(RunLoop, FiltersSelectAndTheRestCountsAsFilteredOut) {
    const Registry registry({record("alpha", passes), record("beta", fails_check), record("alphabet", passes)});
    options.filters = {"alpha"};
    options.show_output = true;
    const auto outcome = run(registry, 2);
    EXPECT_TRUE(outcome.success);
    EXPECT_EQ(writer.events[0].count, 2u);
    EXPECT_EQ(writer.last().state.filtered_out, 1u);
    EXPECT_EQ(writer.last().state.total, 2u);
    EXPECT_TRUE(writer.last().state.show_output);
    EXPECT_EQ(probe::calls, 2);
}

// An empty selection still opens and closes the report, and counts as a success because nothing
// failed.
TEST_F(RunLoop, NoSelectedTestGivesStartAndEndOnly) {
    const Registry registry({record("alpha", passes)});
    options.filters = {"nothing matches"};
    const auto outcome = run(registry, 4);
    EXPECT_EQ(writer.trace(), (std::vector<std::string>{"run_start", "run_end"}));
    EXPECT_EQ(writer.events[0].count, 0u);
    EXPECT_TRUE(outcome.success);
}

TEST_F(RunLoop, CapturedOutputAndFailureReasonsReachTheWriter) {
    const Registry registry({record("prints", prints), record("returns_text", returns_text),
                             record("throws_runtime_error", throws_runtime_error), record("throws_int", throws_int)});
    options.show_output = true;
    run(registry);

    EXPECT_EQ(writer.result_of("prints").output, "printed\n");
    EXPECT_EQ(writer.result_of("returns_text").result, RunResult::failed());
    EXPECT_EQ(writer.result_of("returns_text").output, "Error: could not open fixture\n");

    // A foreign exception has no check to report it, so the runner reports it
    // located at the test itself.
    const Event& thrown = writer.result_of("throws_runtime_error");
    EXPECT_EQ(thrown.result, RunResult::failed());
    const std::string head = "\nthread 'throws_runtime_error' (";
    // rfind with position 0 can match only at the very start, so this asks whether the output
    // begins with the report. A result other than 0 would mean that something was printed ahead of
    // it.
    ASSERT_EQ(thrown.output.rfind(head, 0), 0u) << thrown.output;
    EXPECT_NE(thrown.output.find(") panicked at src/demo.cpp:7:4:\nfrom the depths\n"), std::string::npos)
        << thrown.output;
    EXPECT_EQ(writer.result_of("throws_int").result, RunResult::failed());
    EXPECT_NE(writer.result_of("throws_int").output.find("`int`"), std::string::npos);
}

// A failing test's notes follow its failure report in its output when the
// run explains failures; otherwise they stay out of it and the outcome says
// so. A passing test's notes are dropped and never reach the next test on
// the same thread.
TEST_F(RunLoop, FailureNotesFollowTheReportOnlyWhenExplained) {
    const Registry registry({record("a_passes", notes_then_passes), record("b_fails", notes_then_fails),
                             record("c_fails_plainly", fails_check), record("d_passes", passes)});
    // Matched against the whole output, so nothing may stand before the report or after the notes.
    // The optional group admits a "note: run with" line of the runner's between the message and
    // the test's notes.
    const std::regex shown(
        "^\nthread 'b_fails' \\([0-9]+\\) panicked at runner/run/run_loop_test\\.cpp:[0-9]+:[0-9]+:\n"
        "boom\n(note: run with .*\n)?note: the tool said no\n$");
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on ? "explained" : "not explained");
        // result_of returns the first match, so without this the second round would check the
        // results of the first.
        writer.events.clear();
        explain = on;
        const auto outcome = run(registry);
        EXPECT_FALSE(outcome.success);
        EXPECT_EQ(outcome.notes_withheld, !on);
        const std::string& failed = writer.result_of("b_fails").output;
        // The pattern requires the test's note, so it must match in the explained round and must
        // not in the other; the checks after it hold in both.
        EXPECT_EQ(std::regex_match(failed, shown), on) << failed;
        EXPECT_NE(failed.find("boom\n"), std::string::npos) << failed;
        EXPECT_EQ(failed.find("never shown"), std::string::npos) << failed;
        // With one worker this test follows b_fails on the same thread, so a note left behind by
        // b_fails would turn up here.
        EXPECT_EQ(writer.result_of("c_fails_plainly").output.find("note: the tool"), std::string::npos);
        EXPECT_EQ(writer.result_of("a_passes").output, "");
    }
}

// The notes belong to a test that passed and the failure has none, so there is nothing the output
// fails to show and the outcome must not claim otherwise.
TEST_F(RunLoop, FailuresWithoutNotesWithholdNothing) {
    const Registry registry({record("a_passes", notes_then_passes), record("b_fails", fails_check)});
    const auto outcome = run(registry);
    EXPECT_FALSE(outcome.success);
    EXPECT_FALSE(outcome.notes_withheld);
}

// What a failure said besides its result reaches the writer right before
// the result: the message's first line, and the notes the test set aside,
// which never enter its output. A passing test's notes are dropped, and the
// runner's own message stays in the result alone.
TEST_F(RunLoop, FailureDetailsComeRightBeforeTheirResult) {
    const Registry registry({record("a_fails_check", fails_check), record("b_returns_text", returns_text),
                             record("c_throws_runtime_error", throws_runtime_error), record("d_throws_int", throws_int),
                             record("e_notes_then_fails", two_notes_then_fails),
                             record("f_notes_then_passes", junit_notes_then_passes),
                             expecting("g_should_panic", passes, ShouldPanic::Any),
                             expecting("h_panics_as_expected", two_notes_then_fails, ShouldPanic::Any)});
    run(registry, 2);
    std::map<std::string, std::pair<runner::FailureDetails, std::string>> seen;
    // Two workers deliver in no fixed order, so the details are gathered by name. A failed emplace
    // means that one test had its details reported twice.
    for (const auto& d : writer.details) {
        EXPECT_TRUE(seen.emplace(d.name, std::pair(d.details, d.next_result)).second) << d.name;
    }
    const struct {
        const char* name;
        const char* first_line;
        const char* notes;
    } expected[] = {
        {"a_fails_check", "boom", ""},
        {"b_returns_text", "could not open fixture", ""},
        {"c_throws_runtime_error", "from the depths", ""},
        {"d_throws_int", "uncaught exception of type `int`", ""},
        {"e_notes_then_fails", "two", "note: first\nnote: second\n"},
    };
    // The equal size also shows that the last three tests got no details: f passes, g fails with
    // the runner's own message alone, and h counts as passed because its failure was expected.
    EXPECT_EQ(seen.size(), std::size(expected));
    for (const auto& row : expected) {
        SCOPED_TRACE(row.name);
        const auto found = seen.find(row.name);
        ASSERT_NE(found, seen.end());
        EXPECT_EQ(found->second.first.first_line, row.first_line);
        EXPECT_EQ(found->second.first.notes, row.notes);
        EXPECT_EQ(found->second.second, row.name);
    }
    EXPECT_EQ(writer.result_of("e_notes_then_fails").output.find("note: first"), std::string::npos);
}

// A failing test runs again, each try anew with its own output, until a try
// passes: the last try's result and output are the test's, the failed tries
// reach the writer right before it with theirs, and the test is listed as
// flaky with each failed try's first line. Flaky passes fail the run only
// when set to; a test that passes at once has one try and is not flaky.
TEST_F(RunLoop, AFailingTestRunsAgainAndPassesAsFlaky) {
    retries = 2;
    for (const bool fails_run : {false, true}) {
        SCOPED_TRACE(fails_run);
        probe::reset();
        writer.events.clear();
        writer.tries.clear();
        flaky_fails = fails_run;
        const Registry registry({record("a_flaky", fails_twice_then_passes), record("b_pass", passes)});
        const auto outcome = run(registry);
        EXPECT_EQ(writer.last().state.success(), !fails_run);
        EXPECT_EQ(outcome.success, !fails_run);
        EXPECT_EQ(writer.trace(), (std::vector<std::string>{"run_start", "start a_flaky", "result a_flaky",
                                                            "start b_pass", "result b_pass", "run_end"}));
        // Three calls by a_flaky and one by b_pass. The trace above still has a single start and a
        // single result for a_flaky, since the tries stay inside one test.
        EXPECT_EQ(probe::calls, 4);
        const Event& flaky = writer.result_of("a_flaky");
        EXPECT_EQ(flaky.result, RunResult::passed());
        EXPECT_EQ(flaky.output, "call 3\n");
        // With retries on, the writer hears of tries for a test that passed at once too: b_pass
        // has an entry with one try made and no failed ones.
        ASSERT_EQ(writer.tries.size(), 2u);
        const auto& tries = writer.tries[0];
        EXPECT_EQ(tries.next_result, "a_flaky");
        // Two retries allow three tries in all, and the third is the one that passed, so made and
        // allowed are both 3 here.
        EXPECT_EQ(tries.tries.made, 3u);
        EXPECT_EQ(tries.tries.allowed, 3u);
        ASSERT_EQ(tries.tries.failed.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            const runner::FailedTry& failed = tries.tries.failed[i];
            const std::string call = "call " + std::to_string(i + 1);
            EXPECT_EQ(failed.result, RunResult::failed());
            EXPECT_TRUE(failed.output.starts_with(call + "\n")) << failed.output;
            EXPECT_NE(failed.output.find("busy on " + call), std::string::npos) << failed.output;
            // The check's message goes on with "and more" on a second line, which must not appear
            // here.
            EXPECT_EQ(failed.first_line(), "busy on " + call);
            EXPECT_EQ(failed.details.notes, "note: busy on " + call + "\n");
        }
        EXPECT_EQ(writer.tries[1].next_result, "b_pass");
        EXPECT_EQ(writer.tries[1].tries.made, 1u);
        EXPECT_TRUE(writer.tries[1].tries.failed.empty());
        const RunState& end = writer.last().state;
        EXPECT_EQ(end.passed, 2u);
        EXPECT_EQ(end.failed, 0u);
        ASSERT_EQ(end.flaky.size(), 1u);
        EXPECT_EQ(end.flaky[0].name, "a_flaky");
        EXPECT_EQ(end.flaky[0].passed_on, 3u);
        EXPECT_EQ(end.flaky[0].allowed, 3u);
        EXPECT_EQ(end.flaky[0].failures, (std::vector<std::string>{"busy on call 1", "busy on call 2"}));
    }
}

// Without retries a failure is final and nothing speaks of tries; with
// fewer retries than it needs, the flaky test fails after its last try.
TEST_F(RunLoop, RetriesEndAtTheirNumber) {
    // With 0 retries the test is called once and no tries are reported. With 1 it is called twice,
    // fails both times, and its result carries the output that begins with "call 2".
    for (const std::size_t allowed : {0u, 1u}) {
        SCOPED_TRACE(allowed);
        probe::reset();
        writer.events.clear();
        writer.tries.clear();
        retries = allowed;
        const Registry registry({record("a_flaky", fails_twice_then_passes)});
        EXPECT_FALSE(run(registry).success);
        EXPECT_EQ(probe::calls, static_cast<int>(allowed) + 1);
        EXPECT_EQ(writer.result_of("a_flaky").result, RunResult::failed());
        EXPECT_EQ(writer.result_of("a_flaky").output.starts_with("call " + std::to_string(allowed + 1)), true);
        EXPECT_EQ(writer.tries.size(), allowed == 0 ? 0u : 1u);
        EXPECT_TRUE(writer.last().state.flaky.empty());
    }
}

// Fail-fast judges a test by its last try: a flaky test does not stop the
// run, and a failing one stops it only after all its tries.
TEST_F(RunLoop, FailFastStopsOnlyAfterTheLastTry) {
    retries = 2;
    options.fail_fast = true;
    const Registry registry(
        {record("a_flaky", fails_twice_then_passes), record("b_fail", fails_check), record("c_pass", passes)});
    const auto outcome = run(registry);
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(writer.trace(), (std::vector<std::string>{"run_start", "start a_flaky", "result a_flaky", "start b_fail",
                                                        "result b_fail", "run_end"}));
    // Three tries of each, and none of the test after them.
    EXPECT_EQ(probe::calls, 6);
}

// Once the run stops (here at another test's last failure), a test between
// its tries starts no further one, though its tool runs would go on.
TEST_F(RunLoop, AStoppedRunStartsNoFurtherTry) {
    // Far more retries than are used: a_blocks is still in its first try when b_fail has failed
    // its last. Stopping then opens the gate, a_blocks fails too, and blocked_tries = 1 shows that
    // none of the five left was started.
    retries = 5;
    options.fail_fast = true;
    const Registry registry({record("a_blocks", blocks_then_fails), record("b_fail", fails_once_a_test_blocks)});
    const auto outcome = run(registry, 2);
    EXPECT_FALSE(outcome.success);
    EXPECT_FALSE(outcome.abandoned_tests);
    EXPECT_EQ(probe::blocked_tries, 1);
    EXPECT_EQ(writer.trace(),
              (std::vector<std::string>{"run_start", "start a_blocks", "start b_fail", "result b_fail", "run_end"}));
}

TEST_F(RunLoop, NoCaptureLeavesOutputEmpty) {
    const Registry registry({record("returns_text", returns_text)});
    options.no_capture = true;
    std::stringbuf real_stderr;
    std::streambuf* const routed = std::cerr.rdbuf(&real_stderr);
    run(registry);
    // Put back before the checks and before real_stderr goes out of scope; otherwise std::cerr
    // would keep a pointer to a destroyed buffer.
    std::cerr.rdbuf(routed);
    EXPECT_EQ(writer.result_of("returns_text").output, "");
    EXPECT_EQ(real_stderr.str(), "Error: could not open fixture\n");
}

// Covers both sides of an expected panic: "oo" is part of "boom" and so passes, "zap" is not, and
// a thrown int has no text to search. A test that returns normally fails however it was marked.
TEST_F(RunLoop, ShouldPanicResultsAndTheirNoteInFailures) {
    const Registry registry({expecting("any_failing", fails_check, ShouldPanic::Any),
                             expecting("any_passing", passes, ShouldPanic::Any),
                             expecting("text_matching", fails_check, ShouldPanic::WithText, "oo"),
                             expecting("text_other", fails_check, ShouldPanic::WithText, "zap"),
                             expecting("text_value", throws_int, ShouldPanic::WithText, "zap")});
    const auto outcome = run(registry, 3);
    EXPECT_FALSE(outcome.success);

    EXPECT_EQ(writer.result_of("any_failing").result, RunResult::passed());
    EXPECT_EQ(writer.result_of("text_matching").result, RunResult::passed());
    const std::string did_not_panic = "test did not panic as expected at src/demo.cpp:7:4";
    EXPECT_EQ(writer.result_of("any_passing").result, RunResult::failed_with_message(did_not_panic));
    EXPECT_EQ(writer.result_of("text_other").result,
              RunResult::failed_with_message("panic did not contain expected string\n      panic message: \"boom\"\n"
                                             " expected substring: \"zap\""));
    EXPECT_EQ(writer.result_of("text_value").result,
              RunResult::failed_with_message("expected panic with string value,\n found non-string value: `int`\n"
                                             "     expected substring: \"zap\""));

    // The writer sees the output as captured; the failures list gets the note.
    EXPECT_EQ(writer.result_of("any_passing").output, "");
    const RunState& end = writer.last().state;
    EXPECT_EQ(end.passed, 2u);
    EXPECT_EQ(end.failed, 3u);
    std::map<std::string, std::string> failure_output;
    for (const auto& [r, output] : end.failures) {
        failure_output[std::string(r.name)] = output;
    }
    // Nothing was captured for this test, so the entry is the note alone, with no newline ahead of
    // it or after it.
    EXPECT_EQ(failure_output["any_passing"], "note: " + did_not_panic);
    // The captured report comes first, then the note.
    const auto& other = failure_output["text_other"];
    EXPECT_NE(other.find("\nboom\n"), std::string::npos) << other;
    EXPECT_TRUE(
        other.ends_with("\nnote: panic did not contain expected string\n      panic message: \"boom\"\n"
                        " expected substring: \"zap\""))
        << other;
    const auto& value = failure_output["text_value"];
    EXPECT_NE(value.find("uncaught exception of type `int`\n"), std::string::npos) << value;
    EXPECT_TRUE(
        value.ends_with("\nnote: expected panic with string value,\n found non-string value: `int`\n"
                        "     expected substring: \"zap\""))
        << value;
}

// With tests switched off nothing may be called, yet all three are still reported as ignored. A
// test that was ignored anyway keeps its own message, "slow".
TEST_F(RunLoop, BenchmarkModeIgnoresEveryTestWithoutRunningIt) {
    const Registry registry({record("a", passes), record("b", fails_check), ignored("c", "slow")});
    options.run_tests = false;
    options.run_benchmarks = true;
    const auto outcome = run(registry, 2);
    EXPECT_TRUE(outcome.success);
    EXPECT_EQ(probe::calls, 0);
    EXPECT_EQ(writer.result_of("a").result, RunResult::ignored(std::nullopt));
    EXPECT_EQ(writer.result_of("b").result, RunResult::ignored(std::nullopt));
    EXPECT_EQ(writer.result_of("c").result, RunResult::ignored("slow"));
    EXPECT_EQ(writer.last().state.ignored, 3u);
    EXPECT_EQ(writer.last().state.total, 3u);
}

// A test that does not run holds its place among the running tests until
// its result, produced at once, is delivered: the next test starts only
// after that, one result at a time.
TEST_F(RunLoop, TestsThatDoNotRunKeepTheirPlaceInTheOrderOfNotifications) {
    // The order is exact because no test takes time of its own. With two workers a and b start;
    // the result of a frees a place and c starts, the result of b lets d start, and then c and d
    // deliver with nothing left to start.
    const struct {
        std::size_t workers;
        std::vector<std::string> trace;
    } cases[] = {
        {1, {"start a", "result a", "start b", "result b", "start c", "result c", "start d", "result d"}},
        {2, {"start a", "start b", "result a", "start c", "result b", "start d", "result c", "result d"}},
        {3, {"start a", "start b", "start c", "result a", "start d", "result b", "result c", "result d"}},
    };
    const Registry registry({ignored("a", std::nullopt), ignored("b", std::nullopt), ignored("c", std::nullopt),
                             ignored("d", std::nullopt)});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.workers);
        writer.events.clear();
        run(registry, c.workers);
        auto expected = c.trace;
        expected.insert(expected.begin(), "run_start");
        expected.emplace_back("run_end");
        EXPECT_EQ(writer.trace(), expected);
    }
}

TEST_F(RunLoop, FailFastWithOneWorkerStartsNothingAfterAnyKindOfFailure) {
    TestRecord too_slow = record("a_fail", sleeps_40ms);
    too_slow.kind = TestKind::Unit;
    // Three different ways to fail: a failed check, an expected panic that did not come, and a
    // pass that took 40 ms against a limit of 30 ms. Fail-fast must treat them alike.
    const TestRecord first_failures[] = {
        record("a_fail", fails_check),
        expecting("a_fail", passes, ShouldPanic::Any),
        too_slow,
    };
    options.fail_fast = true;
    options.time_options = short_unit_limits(true);
    for (const TestRecord& first : first_failures) {
        probe::reset();
        writer.events.clear();
        const Registry registry({first, record("b_pass", passes), record("c_pass", passes)});
        const auto outcome = run(registry);
        EXPECT_EQ(writer.trace(), (std::vector<std::string>{"run_start", "start a_fail", "result a_fail", "run_end"}));
        EXPECT_TRUE(writer.result_of("a_fail").result.is_failure());
        EXPECT_EQ(writer.last().state.failed, 1u);
        // The total stays at the three selected tests although two of them never started.
        EXPECT_EQ(writer.last().state.total, 3u);
        EXPECT_FALSE(outcome.success);
        EXPECT_FALSE(outcome.abandoned_tests);
        // The first two functions count their one call, while sleeps_40ms does not touch the
        // counter. Any higher number would mean that b_pass or c_pass ran after the failure.
        EXPECT_EQ(probe::calls, first.function == fails_check || first.function == passes ? 1 : 0);
    }
}

// The failed check of c is what its record expects, so it counts as a pass: three passed, one
// ignored, and nothing to stop the run.
TEST_F(RunLoop, FailFastGoesOnAfterPassesAndIgnores) {
    const Registry registry({record("a_pass", passes), ignored("b_ignored", std::nullopt),
                             expecting("c_expected_failure", fails_check, ShouldPanic::Any), record("d_pass", passes)});
    options.fail_fast = true;
    const auto outcome = run(registry);
    EXPECT_TRUE(outcome.success);
    EXPECT_EQ(writer.last().state.passed, 3u);
    EXPECT_EQ(writer.last().state.ignored, 1u);
}

// Three workers hold a, b and c; c fails while the others wait at the gate, so d_pass never gets a
// place. The tools are ended once for the whole run, and the two freed tests return without their
// passes being delivered, so passed stays 0.
TEST_F(RunLoop, FailFastEndsTheToolsOfRunningTestsAndWaitsForThem) {
    const Registry registry({record("a_blocks", blocks_until_released), record("b_blocks", blocks_until_released),
                             record("c_fail", fails_check), record("d_pass", passes)});
    options.fail_fast = true;
    const auto outcome = run(registry, 3);

    EXPECT_EQ(writer.trace(), (std::vector<std::string>{"run_start", "start a_blocks", "start b_blocks", "start c_fail",
                                                        "result c_fail", "run_end"}));
    EXPECT_EQ(probe::tool_runs_ended, 1);
    // Both blocked tests unwound before the run returned.
    EXPECT_EQ(probe::exited.load(), 2);
    EXPECT_FALSE(outcome.abandoned_tests);
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(writer.last().state.failed, 1u);
    EXPECT_EQ(writer.last().state.passed, 0u);
}

TEST_F(RunLoop, FailFastAbandonsTestsThatDoNotUnwindInTime) {
    const Registry registry({record("a_blocks", blocks_until_released), record("b_blocks", blocks_until_released),
                             record("c_fail", fails_check), record("d_pass", passes)});
    options.fail_fast = true;
    // With no hook nothing opens the gate, so the two blocked tests cannot end and the 50 ms limit
    // below must run out before the run returns.
    ends_tools = nullptr;
    wind_down_limit = 50ms;
    const auto outcome = run(registry, 3);

    EXPECT_EQ(writer.trace(), (std::vector<std::string>{"run_start", "start a_blocks", "start b_blocks", "start c_fail",
                                                        "result c_fail", "run_end"}));
    EXPECT_FALSE(outcome.success);
    EXPECT_TRUE(outcome.abandoned_tests);

    // The abandoned threads now finish and push into a queue nobody reads.
    probe::release.store(true);
    // The threads still use probe, so the case may not end, and the next SetUp may not reset it,
    // before both are gone.
    probe::wait_for_exits(2);
    // Six is the length of the trace checked above: the late results added nothing.
    EXPECT_EQ(writer.trace().size(), 6u);
}

TEST_F(RunLoop, InterruptStartsNothingMoreAndDeliversNothingMore) {
    const struct {
        std::size_t workers;
        std::vector<std::string> trace;
    } cases[] = {
        // The interrupting test's own result is not delivered.
        {1, {"run_start", "start a_pass", "result a_pass", "start b_interrupts"}},
        // A test still running unwinds once its tool ends (without that it
        // would block for ever); no summary.
        {3, {"run_start", "start a_pass", "start b_interrupts", "start c_blocks"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.workers);
        probe::reset();
        writer.events.clear();
        // A new interrupt for each round, since one that has already been requested would keep the
        // next run from starting any test. This is also why the case fills its own RunConfig
        // instead of using the fixture's run.
        runner::RunInterrupt fresh;
        const Registry registry(
            {record("a_pass", c.workers == 1 ? passes : sleeps_40ms),
             record("b_interrupts", c.workers == 1 ? interrupts_with_sigterm : interrupts_a_blocked_test),
             record("c_blocks", blocks_until_released), record("d_pass", passes)});
        runner::RunConfig settings;
        settings.worker_count = c.workers;
        settings.end_tool_runs = probe::end_tool_runs;
        settings.interrupt = &fresh;
        probe::interrupt = &fresh;
        const auto outcome = runner::run_tests(registry.span(), options, writer, settings);
        auto trace = writer.trace();
        // With several workers the short test may end before the interrupt.
        std::erase(trace, "result a_pass");
        auto expected = c.trace;
        std::erase(expected, "result a_pass");
        EXPECT_EQ(trace, expected);
        EXPECT_EQ(outcome.interrupted_by, SIGTERM);
        EXPECT_FALSE(outcome.abandoned_tests);
        // c_blocks is reached only in the round with three workers; by the time that run returns,
        // its thread must have ended.
        EXPECT_EQ(probe::exited.load(), c.workers > 1 ? 1 : 0);
    }
}

// The report is still opened, but no test starts and no summary follows. The outcome names SIGINT,
// the first of the two requests.
TEST_F(RunLoop, InterruptBeforeTheRunStartsNoTest) {
    interrupt.request(SIGINT);
    interrupt.request(SIGTERM);  // only the first counts
    const Registry registry({record("a_pass", passes)});
    const auto outcome = run(registry, 2);
    EXPECT_EQ(writer.trace(), std::vector<std::string>{"run_start"});
    EXPECT_EQ(outcome.interrupted_by, SIGINT);
    EXPECT_EQ(probe::calls, 0);
}

TEST_F(RunLoop, OneWorkerRunsStrictlyOneAtATimeInRegistryOrder) {
    std::vector<TestRecord> records;
    const std::vector<std::string> names = {"t1", "t2", "t3", "t4"};
    for (const auto& name : names) {
        records.push_back(record(name, counts_concurrency));
    }
    const Registry registry(std::move(records));
    run(registry);
    // A single overlap would have raised this to 2; the comparison of names below adds that the
    // tests started in the registry's order.
    EXPECT_EQ(probe::max_running, 1);
    EXPECT_EQ(probe::started_names, names);
}

TEST_F(RunLoop, AtMostWorkerCountTestsRunAtOnce) {
    std::vector<std::string> names;
    // Fewer than ten, so the names t0 to t7 are already in sorted order and can be compared with
    // the sorted list of started ones.
    for (int i = 0; i < 8; ++i) {
        names.push_back("t" + std::to_string(i));
    }
    std::vector<TestRecord> records;
    for (const auto& name : names) {
        records.push_back(record(name, counts_concurrency));
    }
    const Registry registry(std::move(records));
    const auto outcome = run(registry, 3);
    EXPECT_TRUE(outcome.success);
    EXPECT_EQ(probe::max_running, 3);
    EXPECT_EQ(writer.last().state.passed, 8u);
    // Every thread bore its test's name.
    std::sort(probe::started_names.begin(), probe::started_names.end());
    EXPECT_EQ(probe::started_names, names);
    // The threads are kept for later tests: no more of them than workers.
    EXPECT_LE(probe::thread_ids.size(), 3u);
}

TEST_F(RunLoop, AThreadTakenOverFromAnEarlierTestStartsAsANewOne) {
    const Registry registry({record("first", looks_at_then_changes_its_thread),
                             record("second", waits_for_its_system_name),
                             record("third", looks_at_then_changes_its_thread)});
    // Read before the run, so it is the name a test's thread may show until it has been given one
    // of its own.
    const std::string main_name = runner::platform::os_thread_name();
    const auto outcome = run(registry);
    EXPECT_TRUE(outcome.success);
    ASSERT_EQ(probe::thread_views.size(), 3u);
    const std::vector<std::string> names = {"first", "second", "third"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const probe::ThreadView& view = probe::thread_views[i];
        // One worker: the later tests ran on the thread of the first.
        EXPECT_EQ(view.id, probe::thread_views[0].id);
        EXPECT_EQ(view.name, names[i]);
        // The first test prints after taking its view, so an output buffer that was not emptied
        // between tests would show here for the second and third.
        EXPECT_EQ(view.captured_before, "");
        EXPECT_EQ(view.rounding, FE_TONEAREST);
        EXPECT_EQ(view.error_number, 0);
        EXPECT_EQ(writer.result_of(names[i]).output, "printed by " + names[i] + "\n");
    }
    // The system's name: where the main thread can give it, a test of a
    // moment runs under the main thread's, never under an earlier test's,
    // and a test that runs on gets its own; elsewhere each test names its
    // thread as it starts.
    EXPECT_TRUE(probe::thread_views[1].named_in_time);
    if (runner::platform::ThreadNamer::names_from_other_threads()) {
        EXPECT_EQ(probe::thread_views[0].system_name, main_name);
        EXPECT_EQ(probe::thread_views[2].system_name, main_name);
    } else {
        EXPECT_EQ(probe::thread_views[0].system_name, "first");
        EXPECT_EQ(probe::thread_views[2].system_name, "third");
    }
}

TEST_F(RunLoop, LongRunningIsReportedOnceForATestStillRunning) {
    const Registry registry({record("fast", passes), record("slow", sleeps_700ms)});
    // The slow test passes the 250 ms mark with about 450 ms still to run, which leaves the main
    // thread room to report it. A count of exactly 1 also rules out a second report after another
    // 250 ms.
    run(registry, 2, 250ms);
    const auto trace = writer.trace();
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "long slow"), 1) << testing::PrintToString(trace);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "long fast"), 0);
    const auto long_at = std::find(trace.begin(), trace.end(), "long slow");
    const auto result_at = std::find(trace.begin(), trace.end(), "result slow");
    EXPECT_LT(long_at, result_at);
}

// The test runs for seventy times the threshold of 10 ms and still no long-running report may
// appear.
TEST_F(RunLoop, LongRunningNeverWithOneWorker) {
    const Registry registry({record("slow", sleeps_700ms)});
    run(registry, 1, 10ms);
    EXPECT_EQ(writer.trace(), (std::vector<std::string>{"run_start", "start slow", "result slow", "run_end"}));
}

TEST_F(RunLoop, EnforcedTimeLimitFailsASlowPass) {
    TestRecord slow = record("slow", sleeps_40ms);
    slow.kind = TestKind::Unit;
    // Kept well clear of the short limits, so that a busy machine cannot
    // push it over.
    const TestRecord quick = record("quick", passes);
    const Registry registry({quick, slow});
    options.time_options = short_unit_limits(true);
    const auto outcome = run(registry);
    EXPECT_FALSE(outcome.success);
    const Event& result = writer.result_of("slow");
    // The test itself passes; its time of at least 40 ms against the limit of 30 ms is what turns
    // the result into a failure. Such a test is listed under time_failures and not under failures,
    // which the last two checks keep apart.
    EXPECT_EQ(result.result, RunResult::time_limit_exceeded());
    ASSERT_TRUE(result.exec_time);
    EXPECT_GE(*result.exec_time, 40ms);
    EXPECT_EQ(writer.result_of("quick").result, RunResult::passed());
    EXPECT_TRUE(writer.result_of("quick").has_time);
    const RunState& end = writer.last().state;
    EXPECT_EQ(end.failed, 1u);
    EXPECT_EQ(names_of(end.time_failures), std::vector<std::string>{"slow"});
    EXPECT_TRUE(end.failures.empty());
}

// The same slow test with the same limits, but not enforced: the time is measured and handed to
// the writer, and the result stays a pass.
TEST_F(RunLoop, ReportedTimeOnlyNeverFails) {
    TestRecord slow = record("slow", sleeps_40ms);
    slow.kind = TestKind::Unit;
    const Registry registry({slow});
    options.time_options = short_unit_limits(false);
    const auto outcome = run(registry);
    EXPECT_TRUE(outcome.success);
    EXPECT_EQ(writer.result_of("slow").result, RunResult::passed());
    ASSERT_TRUE(writer.result_of("slow").exec_time);
    EXPECT_GE(*writer.result_of("slow").exec_time, 40ms);
}

TEST_F(RunLoop, ShuffleSeedPermutesTheSelectionAndIsReported) {
    std::vector<TestRecord> records;
    std::vector<std::string> names;
    for (int i = 0; i < 10; ++i) {
        names.push_back("case_" + std::to_string(i));
    }
    for (const auto& name : names) {
        records.push_back(record(name, passes));
    }
    const Registry registry(std::move(records));
    // The seed alone is enough; `shuffle` stays unset.
    options.shuffle_seed = 7;
    run(registry);

    // Repeats the selection and the shuffle with the same seed to get the order the run must
    // follow. Comparing the start calls is sound because one worker starts the tests strictly one
    // after the other.
    std::vector<TestRecord> expected = runner::select_tests(registry.span(), options);
    runner::shuffle_tests(expected, 7);
    std::vector<std::string> expected_starts;
    for (const auto& r : expected) {
        expected_starts.push_back("start " + std::string(r.name));
    }
    std::vector<std::string> starts;
    for (const auto& word : writer.trace()) {
        if (word.starts_with("start ")) {
            starts.push_back(word);
        }
    }
    EXPECT_EQ(starts, expected_starts);
    EXPECT_EQ(writer.events[0].seed, std::optional<std::uint64_t>(7));
}

// When no seed is given the run draws one, and run_start must carry it even though the case cannot
// know its value.
TEST_F(RunLoop, ShuffleWithoutSeedReportsTheDrawnSeed) {
    const Registry registry({record("a", passes), record("b", passes)});
    options.shuffle = true;
    run(registry);
    EXPECT_TRUE(writer.events[0].seed.has_value());
}

// The error is thrown on the main thread, also when the result was being
// delivered on a test's thread; nothing is delivered after it.
TEST_F(RunLoop, OutputErrorFromTheWriterStopsTheRun) {
    const struct {
        std::size_t workers;
        std::vector<std::string> trace;
    } cases[] = {
        {1, {"run_start", "start a"}},
        {3, {"run_start", "start a", "start b"}},
    };
    const Registry registry({record("a", passes), record("b", passes)});
    writer.fail_results = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.workers);
        writer.events.clear();
        try {
            run(registry, c.workers);
            // Reached only if the run returns normally, that is, when the error was lost.
            ADD_FAILURE() << "no error";
        } catch (const runner::OutputError& error) {
            EXPECT_EQ(error.code(), std::errc::broken_pipe);
        }
        EXPECT_EQ(writer.trace(), c.trace);
    }
}

// A thread writing the report to a reader that has stopped reading holds the
// run; an interrupt (made on the signal-watching thread, which must stay
// free to see a second signal) returns without waiting for it.
TEST_F(RunLoop, AnInterruptDoesNotWaitForAStuckReportWrite) {
    runner::test_support::Watched<bool> stuck{false};
    runner::test_support::Watched<bool> release{false};
    const auto holds = [](bool held) { return held; };
    // Called on a test's thread in the middle of a delivery: it announces that it is stuck and
    // then waits, as a write to a full pipe would.
    writer.before_result = [&] {
        stuck.store(true);
        release.wait_until(holds);
    };
    const Registry registry({record("a", passes), record("b", passes)});
    runner::RunOutcome outcome;
    // The run gets a thread of its own, because this one plays the part of the thread that makes
    // the interrupt and has to be free to time it.
    std::thread run_thread([&] { outcome = run(registry, 2); });
    // Lets a run that waited for the interrupt go on after 2 s.
    std::thread releaser([&] {
        std::this_thread::sleep_for(2s);
        release.store(true);
    });
    stuck.wait_until(holds);
    const auto started = std::chrono::steady_clock::now();
    interrupt.request(SIGINT);
    const auto took = std::chrono::steady_clock::now() - started;
    // The releaser is joined first, since the stuck delivery, and with it the run, can end only
    // after it has opened the gate. `outcome` and the trace are read after both joins, when no
    // thread writes to them any more.
    releaser.join();
    run_thread.join();
    // A request that waited for the stuck delivery would take close to the releaser's 2 s, so the
    // bound of 1 s clearly separates the two behaviours.
    EXPECT_LT(took, 1s);
    EXPECT_EQ(outcome.interrupted_by, SIGINT);
    const auto trace = writer.trace();
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "run_end"), 0);
}

// A directory of its own under the system's temporary directory, removed
// with everything in it.
using runner::test_support::file_bytes;
using runner::test_support::ScratchDir;

TEST_F(RunLoop, LogFileHoldsOneLinePerResultInArrivalOrder) {
    const ScratchDir dir("run_loop_test.");
    const auto path = dir.path() / "run.log";
    // The file exists before the log is opened, so the exact comparison at the end also shows that
    // its earlier contents are replaced and not added to.
    std::ofstream(path) << "old contents that must go\n";
    const Registry registry({record("a_pass", passes), record("b_fail", fails_check), ignored("c_ign", "why"),
                             ignored("d_ign", std::nullopt), expecting("e_not_panicking", passes, ShouldPanic::Any)});
    {
        // The log lives in a block of its own and is closed before the file is read back.
        runner::LogFile log(path.string());
        run(registry, 1, 60s, &log);
    }
    EXPECT_EQ(file_bytes(path),
              "ok a_pass\nfailed b_fail\nignored: why c_ign\nignored d_ign\n"
              "failed: test did not panic as expected at src/demo.cpp:7:4 e_not_panicking\n");
}

TEST_F(RunLoop, LogFileLinesCarryTheTimeWhenMeasured) {
    const ScratchDir dir("run_loop_test.");
    const auto path = dir.path() / "timed.log";
    TestRecord slow = record("slow", sleeps_40ms);
    slow.kind = TestKind::Unit;
    const Registry registry({record("quick", passes), slow});
    options.time_options = short_unit_limits(true);
    {
        runner::LogFile log(path.string());
        run(registry, 1, 60s, &log);
    }
    const std::string text = file_bytes(path);
    // Times are written in seconds with three decimals; the fixed 0 in front holds as long as both
    // tests stay under a second. The slow line names the time limit as its reason because the
    // limits are enforced.
    const std::regex expected(
        "ok quick <0\\.[0-9]{3}s>\n"
        "failed \\(time limit exceeded\\) slow <0\\.[0-9]{3}s>\n");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

// A case that took more than one try says which try gave its result; one
// that passed at once has the line it has without retries.
TEST_F(RunLoop, LogFileLinesOfRetriedTestsNameTheirTry) {
    const ScratchDir dir("run_loop_test.");
    const auto path = dir.path() / "tries.log";
    retries = 2;
    const Registry registry(
        {record("a_flaky", fails_twice_then_passes), record("b_fail", fails_check), record("c_pass", passes)});
    {
        runner::LogFile log(path.string());
        run(registry, 1, 60s, &log);
    }
    // Two retries make three tries: a_flaky passes on the third and b_fail fails on it, so both
    // lines name try 3 of 3, while c_pass has none.
    EXPECT_EQ(file_bytes(path), "ok a_flaky (try 3 of 3)\nfailed b_fail (try 3 of 3)\nok c_pass\n");
}

// Does not use the fixture, so it resets probe itself. The ignored test is listed like the others
// and counts twice, among the 2 tests and as the 1 ignored; the skipped gamma appears nowhere, and
// no test function is called.
TEST(ListTests, ListsTheSelectionWithCountsAndLogLines) {
    probe::reset();
    const Registry registry({record("alpha", passes), ignored("beta", "why"), record("gamma", passes)});
    RunOptions options;
    options.skip = {"gamma"};
    RecordingReporter writer;
    const ScratchDir dir("run_loop_test.");
    const auto path = dir.path() / "list.log";
    {
        runner::LogFile log(path.string());
        runner::list_tests(registry.span(), options, writer, &log);
    }
    EXPECT_EQ(writer.trace(),
              (std::vector<std::string>{"listing_start", "listed alpha test", "listed beta test", "listing_end"}));
    EXPECT_EQ(writer.last().list.tests, 2u);
    EXPECT_EQ(writer.last().list.ignored, 1u);
    EXPECT_EQ(writer.last().list.benchmarks, 0u);
    EXPECT_EQ(file_bytes(path), "test alpha\ntest beta\n");
    EXPECT_EQ(probe::calls, 0);
}

}  // namespace
