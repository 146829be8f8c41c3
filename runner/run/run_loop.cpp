#include "runner/run/run_loop.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "runner/run/capture.hpp"
#include "runner/check.hpp"
#include "runner/platform/platform.hpp"
#include "runner/platform/process.hpp"
#include "runner/run/select.hpp"
#include "runner/text/seconds.hpp"

namespace runner {

namespace {

using Clock = std::chrono::steady_clock;

// A thread waiting for the other side of the run (the loop for a result, a
// worker for its next test) watches for it this long before it blocks. With
// short tests the answer comes within microseconds, and blocking costs much
// more than that: waking a thread whose processor has gone idle takes tens
// of microseconds, more on a virtual machine, twice per test. The watch
// yields the processor as it goes, so a thread it waits for on the same
// processor still runs; and it stops being used by a thread whose waits
// have lately been longer than it, so long tests cost nothing.
constexpr std::chrono::nanoseconds spin_budget = std::chrono::microseconds(50);

class Spin {
public:
    // Watches `ready` for up to spin_budget, unless recent waits were long.
    template <class Ready>
    void before_wait(Ready ready) {
        started_ = Clock::now();
        if (!worth_it_) {
            return;
        }
        const auto until = started_ + spin_budget;
        while (!ready()) {
            for (int i = 0; i < 32; ++i) {
                platform::cpu_relax();
            }
            if (ready() || Clock::now() >= until) {
                return;
            }
            std::this_thread::yield();
        }
    }

    // Notes how long the wait took, blocking included.
    void after_wait() { worth_it_ = Clock::now() - started_ < 2 * spin_budget; }

private:
    Clock::time_point started_;
    bool worth_it_ = true;
};

// What a test thread hands back for one test.
struct CompletedTest {
    std::size_t number = 0;
    TestRecord record;
    RunResult result;
    std::optional<std::chrono::nanoseconds> exec_time;
    std::string output;
};

// Many test threads push, the run loop's thread pops. Owned jointly by the
// run loop and every test thread: a thread abandoned under --fail-fast may
// push long after run_tests has returned, and its push must still land in a
// live queue that nobody reads.
class ResultQueue {
public:
    void push(CompletedTest test) {
        {
            const std::lock_guard lock(mutex_);
            items_.push_back(std::move(test));
            signalled_.store(true, std::memory_order_release);
        }
        ready_.notify_one();
    }

    // Makes the receiver's current or next wait return without a result.
    void wake() {
        {
            const std::lock_guard lock(mutex_);
            woken_ = true;
            signalled_.store(true, std::memory_order_release);
        }
        ready_.notify_one();
    }

    // Blocks until a result arrives or wake is called.
    std::optional<CompletedTest> pop() {
        spin_.before_wait([this] { return signalled_.load(std::memory_order_acquire); });
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !items_.empty() || woken_; });
        spin_.after_wait();
        return take_front();
    }

    // Blocks until a result arrives, wake is called or `deadline` passes,
    // whichever is first.
    std::optional<CompletedTest> pop_until(Clock::time_point deadline) {
        spin_.before_wait([this] { return signalled_.load(std::memory_order_acquire); });
        std::unique_lock lock(mutex_);
        ready_.wait_until(lock, deadline, [this] { return !items_.empty() || woken_; });
        spin_.after_wait();
        return take_front();
    }

private:
    std::optional<CompletedTest> take_front() {
        std::optional<CompletedTest> test;
        if (!std::exchange(woken_, false) && !items_.empty()) {
            test = std::move(items_.front());
            items_.pop_front();
        }
        signalled_.store(woken_ || !items_.empty(), std::memory_order_relaxed);
        return test;
    }

    // Whether a result or a wake-up waits to be taken; read without the
    // lock by the receiver's spin.
    std::atomic<bool> signalled_{false};
    Spin spin_;  // the receiver's

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<CompletedTest> items_;
    bool woken_ = false;
};

// Everything a test thread needs, copied so that it owns it outright.
struct TestJob {
    std::size_t number = 0;
    TestRecord record;
    bool capture = true;
    std::optional<TimeOptions> time_options;
    bool measure_time = false;  // also without time options
};

// Prints a line on the thread's standard error in one write, so that it
// cannot interleave with another thread's output when not captured.
void write_to_stderr(const std::string& text) {
    std::cerr.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cerr.flush();
}

TestOutcome call_test_function(const TestRecord& record) {
    if (record.function == nullptr) {
        return {};
    }
    try {
        if (auto failure = record.function()) {
            // Nothing has said why the test failed; the report shows this.
            write_to_stderr("Error: " + *failure + "\n");
            return {TestOutcome::Kind::FailedWithText, std::move(*failure)};
        }
        return {};
    } catch (const TestFailure& failure) {
        // The failed check has written its report already.
        return {TestOutcome::Kind::FailedWithText, failure.message()};
    } catch (const std::exception& error) {
        // No check saw this coming, so the report is located at the test.
        write_failure_report(error.what(), record.source_path, static_cast<std::uint_least32_t>(record.start_line),
                             static_cast<std::uint_least32_t>(record.start_col));
        return {TestOutcome::Kind::FailedWithText, error.what()};
    } catch (...) {
        std::string type = platform::current_exception_type_name();
        write_failure_report("uncaught exception of type `" + type + "`", record.source_path,
                             static_cast<std::uint_least32_t>(record.start_line),
                             static_cast<std::uint_least32_t>(record.start_col));
        return {TestOutcome::Kind::FailedWithValue, std::move(type)};
    }
}

[[noreturn]] void fatal(const std::string& message) {
    const std::string line = message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    platform::quick_exit(101);
}

CompletedTest run_test(const TestJob& job) {
    if (job.capture) {
        begin_thread_capture();
    }
    std::optional<Clock::time_point> started;
    if (job.time_options || job.measure_time) {
        started = Clock::now();
    }
    const TestOutcome outcome = call_test_function(job.record);
    std::optional<std::chrono::nanoseconds> exec_time;
    if (started) {
        exec_time = Clock::now() - *started;
    }
    std::string output = job.capture ? end_thread_capture() : std::string();
    RunResult result = judge_outcome(job.record, outcome, exec_time, job.time_options);
    return {job.number, job.record, std::move(result), exec_time, std::move(output)};
}

std::uint64_t draw_seed() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) {
        fatal("Failed to get system time: the system clock stands before 1970-01-01 00:00:00 UTC");
    }
    // Truncation to 64 bits is the documented behaviour.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

// The tests that have been started and whose results have not been
// received, by test number.
class RunningTests {
public:
    explicit RunningTests(std::size_t test_count) : running_(test_count, false) {}

    std::size_t size() const { return count_; }
    bool contains(std::size_t number) const { return running_[number]; }
    void add(std::size_t number) {
        running_[number] = true;
        ++count_;
    }
    // Forgets the test once its result has arrived.
    void finish(std::size_t number) {
        if (running_[number]) {
            running_[number] = false;
            --count_;
        }
    }

private:
    std::vector<bool> running_;
    std::size_t count_ = 0;
};

// The threads that run one run's tests: at most the worker count of them,
// started as they are first needed and kept for the next test. Each takes on
// the name of the test it runs, captures that test's output alone, and
// starts each test with the signal mask, floating-point environment and
// errno it started with itself. When the run ends they are joined; when it
// stops with tests still running they are detached instead (they may be
// stuck in their tests, and the process ends without them), and each ends
// once its test returns.
class TestThreads {
public:
    TestThreads(std::size_t limit, std::shared_ptr<ResultQueue> results)
        : shared_(std::make_shared<Shared>(std::move(results))), limit_(limit) {}
    TestThreads(const TestThreads&) = delete;
    TestThreads& operator=(const TestThreads&) = delete;
    // Without a finish call (an exception on its way), detaches.
    ~TestThreads() { finish(true); }

    // Runs `job` on an idle thread, or on a new one while there are fewer
    // than the limit; the run loop never has more tests running than that.
    // When the system is out of threads and none exists yet, the test runs
    // here. Either way its result ends up in the queue.
    void start(TestJob job) {
        {
            const std::lock_guard lock(shared_->mutex);
            shared_->jobs.push_back(std::move(job));
            shared_->has_work.store(true, std::memory_order_release);
            if (shared_->jobs.size() <= shared_->idle || threads_.size() >= limit_) {
                shared_->work.notify_one();
                return;
            }
        }
        try {
            threads_.emplace_back([shared = shared_] { work(*shared); });
            return;
        } catch (const std::system_error& error) {
            if (error.code() != std::errc::resource_unavailable_try_again) {
                fatal("failed to spawn thread to run test: " + describe(error.code()));
            }
        }
        if (!threads_.empty()) {
            // Out of threads for now: an existing one takes the test next.
            return;
        }
        std::optional<TestJob> here;
        {
            const std::lock_guard lock(shared_->mutex);
            here = std::move(shared_->jobs.front());
            shared_->jobs.pop_front();
            shared_->has_work.store(!shared_->jobs.empty() || shared_->closing, std::memory_order_relaxed);
        }
        shared_->results->push(run_test(*here));
    }

    // Ends the threads: joins them when no test is running any more,
    // detaches them otherwise (`abandon`); tests not yet begun never are.
    // True when threads were detached.
    bool finish(bool abandon) {
        {
            const std::lock_guard lock(shared_->mutex);
            shared_->closing = true;
            shared_->has_work.store(true, std::memory_order_release);
            if (abandon) {
                shared_->jobs.clear();
            }
        }
        shared_->work.notify_all();
        const bool any = !threads_.empty();
        for (std::thread& thread : threads_) {
            if (abandon) {
                thread.detach();
            } else {
                thread.join();
            }
        }
        threads_.clear();
        return abandon && any;
    }

private:
    // Owned jointly with every thread: a detached thread still pushes its
    // test's result when the run is long over, into a queue nobody reads.
    struct Shared {
        explicit Shared(std::shared_ptr<ResultQueue> queue) : results(std::move(queue)) {}
        std::mutex mutex;
        std::condition_variable work;
        std::deque<TestJob> jobs;
        // Whether there are jobs or closing is set; read without the lock
        // by the threads' spin.
        std::atomic<bool> has_work{false};
        std::size_t idle = 0;
        bool closing = false;
        std::shared_ptr<ResultQueue> results;
    };

    static void work(Shared& shared) {
        const platform::ThreadStart start;
        Spin spin;
        for (;;) {
            std::optional<TestJob> job;
            spin.before_wait([&] { return shared.has_work.load(std::memory_order_acquire); });
            {
                std::unique_lock lock(shared.mutex);
                ++shared.idle;
                shared.work.wait(lock, [&] { return !shared.jobs.empty() || shared.closing; });
                --shared.idle;
                spin.after_wait();
                if (shared.jobs.empty()) {
                    return;
                }
                job = std::move(shared.jobs.front());
                shared.jobs.pop_front();
                shared.has_work.store(!shared.jobs.empty() || shared.closing, std::memory_order_relaxed);
            }
            start.restore();
            set_current_thread_name(std::string(job->record.name));
            platform::set_os_thread_name(job->record.name);
            shared.results->push(run_test(*job));
        }
    }

    std::shared_ptr<Shared> shared_;
    std::vector<std::thread> threads_;
    std::size_t limit_;
};

// Produces the result of a test that is not to run.
CompletedTest skipped_result(const TestJob& job) {
    std::optional<std::string> message;
    if (job.record.ignore_message) {
        message.emplace(*job.record.ignore_message);
    }
    return {job.number, job.record, RunResult::ignored(std::move(message)), std::nullopt, {}};
}

std::string log_line(const CompletedTest& test) {
    std::string line;
    switch (test.result.kind) {
        case RunResult::Kind::Passed: line = "ok"; break;
        case RunResult::Kind::Failed: line = "failed"; break;
        case RunResult::Kind::FailedWithMessage: line = "failed: " + test.result.message.value_or(""); break;
        case RunResult::Kind::Ignored:
            line = test.result.message ? "ignored: " + *test.result.message : std::string("ignored");
            break;
        case RunResult::Kind::TimeLimitExceeded: line = "failed (time limit exceeded)"; break;
    }
    line += ' ';
    line += test.record.name;
    if (test.exec_time) {
        line += " <";
        line += fixed_seconds(*test.exec_time, 3);
        line += "s>";
    }
    return line;
}

void deliver(CompletedTest& test, RunState& state, ReportFormatter& reporter, LogFile* log_file) {
    if (log_file != nullptr) {
        log_file->write_line(log_line(test));
    }
    reporter.report_result(test.record, test.result, test.exec_time, test.output, state);
    switch (test.result.kind) {
        case RunResult::Kind::Passed:
            ++state.passed;
            state.successes.emplace_back(test.record, std::move(test.output));
            break;
        case RunResult::Kind::Failed:
            ++state.failed;
            state.failures.emplace_back(test.record, std::move(test.output));
            break;
        case RunResult::Kind::FailedWithMessage:
            ++state.failed;
            test.output += "note: ";
            test.output += test.result.message.value_or("");
            state.failures.emplace_back(test.record, std::move(test.output));
            break;
        case RunResult::Kind::Ignored:
            ++state.ignored;
            state.ignores.emplace_back(test.record, std::move(test.output));
            break;
        case RunResult::Kind::TimeLimitExceeded:
            ++state.failed;
            state.time_failures.emplace_back(test.record, std::move(test.output));
            break;
    }
}

std::string did_not_panic_message(const TestRecord& record) {
    std::string message = "test did not panic as expected";
    if (!record.source_path.empty()) {
        message += " at ";
        message += record.source_path;
        message += ':';
        message += std::to_string(record.start_line);
        message += ':';
        message += std::to_string(record.start_col);
    }
    return message;
}

RunResult judge_expectation(const TestRecord& record, const TestOutcome& outcome) {
    using Kind = TestOutcome::Kind;
    switch (record.should_panic) {
        case ShouldPanic::None:
            return outcome.kind == Kind::Returned ? RunResult::passed() : RunResult::failed();
        case ShouldPanic::Any:
            return outcome.kind == Kind::Returned ? RunResult::failed_with_message(did_not_panic_message(record))
                                                  : RunResult::passed();
        case ShouldPanic::WithText:
            break;
    }
    switch (outcome.kind) {
        case Kind::Returned: return RunResult::failed_with_message(did_not_panic_message(record));
        case Kind::FailedWithText:
            if (outcome.detail.find(record.expected_panic_text) != std::string::npos) {
                return RunResult::passed();
            }
            return RunResult::failed_with_message("panic did not contain expected string\n      panic message: " +
                                                  debug_quoted(outcome.detail) +
                                                  "\n expected substring: " +
                                                  debug_quoted(record.expected_panic_text));
        case Kind::FailedWithValue: break;
    }
    return RunResult::failed_with_message("expected panic with string value,\n found non-string value: `" +
                                          outcome.detail + "`\n     expected substring: " +
                                          debug_quoted(record.expected_panic_text));
}

// After the loop stopped with tests still running: ends their tool runs and
// waits up to the limit for their results, which are dropped. True when
// tests are still running then.
bool wind_down(RunningTests& running, ResultQueue& queue, const RunSettings& settings) {
    if (running.size() == 0) {
        return false;
    }
    if (settings.end_tool_runs != nullptr) {
        settings.end_tool_runs();
    }
    const auto until = Clock::now() + settings.wind_down_limit;
    while (running.size() > 0) {
        if (auto completed = queue.pop_until(until)) {
            running.finish(completed->number);
        } else if (Clock::now() >= until) {
            break;
        }
    }
    return running.size() > 0;
}

}  // namespace

void RunInterrupt::request(int signal) {
    std::function<void()> wake;
    {
        const std::lock_guard lock(mutex_);
        if (signal_ != 0) {
            return;
        }
        signal_ = signal;
        wake = wake_;
    }
    if (wake) {
        wake();
    }
}

int RunInterrupt::requested() const {
    const std::lock_guard lock(mutex_);
    return signal_;
}

void RunInterrupt::on_request(std::function<void()> wake) {
    bool made = false;
    {
        const std::lock_guard lock(mutex_);
        wake_ = wake;
        made = signal_ != 0;
    }
    if (made && wake) {
        wake();
    }
}

void end_all_tool_runs() { platform::process_run_stop().request(); }

RunResult judge_outcome(const TestRecord& record, const TestOutcome& outcome,
                        std::optional<std::chrono::nanoseconds> exec_time,
                        const std::optional<TimeOptions>& time_options) {
    RunResult result = judge_expectation(record, outcome);
    if (result.kind == RunResult::Kind::Passed && exec_time && time_options && time_options->enforce &&
        *exec_time >= time_options->limits_for(record.kind).critical) {
        return RunResult::time_limit_exceeded();
    }
    return result;
}

void list_tests(std::span<const TestRecord* const> registry, const RunOptions& options, ReportFormatter& reporter,
                LogFile* log_file) {
    reporter.report_listing_start();
    ListState state;
    for (const TestRecord& record : select_tests(registry, options)) {
        ++state.tests;
        if (record.ignore) {
            ++state.ignored;
        }
        reporter.report_listed_test(record, "test");
        if (log_file != nullptr) {
            log_file->write_line("test " + std::string(record.name));
        }
    }
    reporter.report_listing_end(state);
}

RunOutcome run_tests(std::span<const TestRecord* const> registry, const RunOptions& options,
                     ReportFormatter& reporter, const RunSettings& settings) {
    const auto run_started = Clock::now();
    std::vector<TestRecord> tests = select_tests(registry, options);

    RunState state;
    state.show_output = options.show_output;
    state.filtered_out = registry.size() - tests.size();
    std::optional<std::uint64_t> seed = options.shuffle_seed;
    if (!seed && options.shuffle) {
        seed = draw_seed();
    }
    reporter.report_run_start(tests.size(), seed);
    state.total = tests.size();
    if (seed) {
        shuffle_tests(tests, *seed);
    }

    const std::size_t worker_count = settings.worker_count > 0 ? settings.worker_count : 1;
    const bool concurrent = worker_count > 1;
    const auto queue = std::make_shared<ResultQueue>();
    RunningTests running(tests.size());
    TestThreads threads(worker_count, queue);
    // Deadlines are noted in start order and all lie the same span after
    // their start, so the earliest pending one is always at the front.
    std::deque<std::pair<Clock::time_point, std::size_t>> deadlines;
    std::size_t next = 0;
    RunOutcome outcome;

    // The wake-up goes to this run's queue for as long as the run lasts.
    struct Detach {
        RunInterrupt* interrupt;
        ~Detach() {
            if (interrupt != nullptr) {
                interrupt->on_request({});
            }
        }
    } detach{settings.interrupt};
    if (settings.interrupt != nullptr) {
        settings.interrupt->on_request([queue] { queue->wake(); });
    }
    const auto interrupted = [&] { return settings.interrupt != nullptr ? settings.interrupt->requested() : 0; };

    try {
        while (next < tests.size() || running.size() > 0) {
            if (interrupted() != 0) {
                break;
            }
            while (running.size() < worker_count && next < tests.size()) {
                const std::size_t number = next++;
                const TestRecord& record = tests[number];
                if (concurrent) {
                    deadlines.emplace_back(Clock::now() + settings.long_running_after, number);
                }
                reporter.report_test_start(record);
                TestJob job{number, record, !options.no_capture, options.time_options, settings.measure_time};
                running.add(number);
                if (job.record.ignore || !options.run_tests) {
                    queue->push(skipped_result(job));
                } else {
                    threads.start(std::move(job));
                }
            }

            // Deadlines of tests that have finished need no wake-up.
            while (!deadlines.empty() && !running.contains(deadlines.front().second)) {
                deadlines.pop_front();
            }
            std::optional<CompletedTest> completed;
            if (concurrent && !deadlines.empty()) {
                completed = queue->pop_until(deadlines.front().first);
                // A test whose result has just arrived still counts as running
                // here: its deadline passed while it ran.
                const auto now = Clock::now();
                while (!deadlines.empty() && deadlines.front().first <= now && interrupted() == 0) {
                    const std::size_t number = deadlines.front().second;
                    deadlines.pop_front();
                    if (running.contains(number)) {
                        reporter.report_long_running(tests[number]);
                    }
                }
            } else {
                completed = queue->pop();
            }
            if (!completed) {
                continue;
            }

            running.finish(completed->number);
            // A result that arrives after an interrupt may be one that the
            // interrupt caused; none is delivered.
            if (interrupted() != 0) {
                break;
            }
            deliver(*completed, state, reporter, settings.log_file);
            if (options.fail_fast && completed->result.is_failure()) {
                break;
            }
        }
    } catch (...) {
        threads.finish(wind_down(running, *queue, settings));
        throw;
    }
    outcome.abandoned_tests = threads.finish(wind_down(running, *queue, settings));
    if (const int signal = interrupted(); signal != 0) {
        outcome.interrupted_by = signal;
        return outcome;
    }

    state.run_time = Clock::now() - run_started;
    outcome.success = reporter.report_run_end(state);
    return outcome;
}

}  // namespace runner
