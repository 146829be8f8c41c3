#include "runner/run/run_loop.hpp"

#include <algorithm>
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

#include "runner/core/capture.hpp"
#include "runner/core/failure.hpp"
#include "runner/platform/platform.hpp"
#include "runner/platform/process.hpp"
#include "runner/platform/temp_dir.hpp"
#include "runner/run/delivery.hpp"
#include "runner/run/select.hpp"
#include "runner/run/test_call.hpp"
#include "runner/text/seconds.hpp"

namespace runner {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fatal(const std::string& message) {
    const std::string line = message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    platform::quick_exit(101);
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

// One run, shared by the main thread and the run's test threads.
//
// The run loop advances under the run lock on whichever thread has
// something for it. A test thread that has just finished a test hands in
// the result, delivers what can be delivered, starts the next tests and
// takes one of them itself, so that between two tests no thread waits for
// another. The main thread starts the run, reports long-running tests at
// their deadlines and ends the run. The notifications and their order are
// those of a loop that starts tests while fewer than the worker count are
// running and then delivers one result at a time; holding the run lock, one
// thread at a time talks to the report writer and the log file.
//
// The main thread waits on a lock of its own, which nobody holds for long:
// an interrupt, made on the signal-watching thread, sets a flag and wakes
// the main thread through it, and never waits for the run lock, which a
// thread writing the report to a stalled reader can hold indefinitely.
//
// Owned jointly by the main thread and every test thread: an abandoned
// thread hands in its test's result after run_tests has returned. The run is
// stopped by then, and a stopped run touches neither the report writer nor
// the log file again.
class Run : public std::enable_shared_from_this<Run> {
public:
    struct Config {
        std::size_t worker_count = 1;
        bool fail_fast = false;
        bool run_tests = true;
        std::chrono::nanoseconds long_running_after{};
        TestConfig tests;
    };

    Run(std::vector<TestRecord> tests, const Config& config, ReportWriter& writer, LogFile* log_file, RunState state)
        : tests_(std::move(tests)),
          config_(config),
          concurrent_(config.worker_count > 1),
          reporter_(&writer),
          log_file_(log_file),
          state_(std::move(state)),
          running_(tests_.size()),
          worker_of_(names_later_ ? tests_.size() : 0, nullptr) {}
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // From any thread, without waiting for the run lock: no further test
    // starts and no further result is delivered.
    void interrupt() {
        interrupted_.store(true, std::memory_order_release);
        wake_main();
    }

    // The main thread's part: starts the first tests and returns when every
    // test has been delivered or the run has stopped.
    void run() {
        std::unique_lock lock(mutex_);
        if (!stop_if_interrupted()) {
            attempt([this] { advance(); });
            supply(0);
        }
        for (;;) {
            const std::uint64_t seen = wakes();
            if (stop_if_interrupted() || stopped_ || finished()) {
                return;
            }
            if (threads_.empty() && !jobs_.empty()) {
                // No thread could be started: the test runs here.
                const TestJob job = take_job();
                lock.unlock();
                CompletedTest done = run_test(job, config_.tests, stopping());
                lock.lock();
                hand_in(std::move(done), 0);
                continue;
            }
            std::optional<Clock::time_point> wake_at;
            if (concurrent_) {
                attempt([this] { note_deadlines(Clock::now()); });
                // A deadline noted later lies later than this.
                wake_at = deadlines_.empty() ? Clock::now() + config_.long_running_after : deadlines_.front().first;
            }
            if (names_later_) {
                const auto now = Clock::now();
                name_overdue(now);
                if (!unnamed_.empty()) {
                    // Tests of microseconds follow each other: names are
                    // given in batches, at most every half wait.
                    const auto at = std::max(unnamed_.front().first, now + name_after / 2);
                    wake_at = wake_at ? std::min(*wake_at, at) : at;
                }
            }
            lock.unlock();
            wait_main(seen, wake_at);
            lock.lock();
        }
    }

    // Ends the run on the main thread. Tests still running have their tool
    // runs ended by `end_tool_runs` and get up to `limit` to unwind; then
    // the threads are joined, or detached when tests are still running.
    // True when threads were detached.
    bool finish(void (*end_tool_runs)(), std::chrono::nanoseconds limit) {
        std::unique_lock lock(mutex_);
        stop();
        bool abandon = false;
        if (running_.size() > 0) {
            lock.unlock();
            if (end_tool_runs != nullptr) {
                end_tool_runs();
            }
            const auto until = Clock::now() + limit;
            lock.lock();
            for (;;) {
                const std::uint64_t seen = wakes();
                if (running_.size() == 0 || Clock::now() >= until) {
                    break;
                }
                lock.unlock();
                wait_main(seen, until);
                lock.lock();
            }
            abandon = running_.size() > 0;
        }
        closing_ = true;
        if (abandon) {
            drop_jobs();
        }
        std::vector<std::thread> threads = std::move(threads_);
        lock.unlock();
        work_.notify_all();
        for (std::thread& thread : threads) {
            if (abandon) {
                thread.detach();
            } else {
                thread.join();
            }
        }
        return abandon && !threads.empty();
    }

    // After finish, on the main thread.
    std::exception_ptr error() const { return error_; }
    RunState take_state() { return std::move(state_); }
    bool notes_withheld() const { return notes_withheld_; }

private:
    // A test thread's life: takes a job, runs it under the test's name, hands
    // in its result, and again, until the run is over.
    //
    // The system's name of the thread costs a system call each time it is
    // set. Where another thread can set it, the main thread gives it to the
    // tests that run long enough to be looked at (name_overdue), and a
    // thread so named, or new (it inherits the name of the thread that made
    // it), takes the main thread's name before its next test; a test of
    // microseconds costs none. Elsewhere each test names its thread.
    void serve() {
        const platform::ThreadStart start;
        Worker self;
        std::unique_lock lock(mutex_);
        for (;;) {
            if (jobs_.empty()) {
                ++waiting_;
                work_.wait(lock, [this] { return !jobs_.empty() || closing_; });
                --waiting_;
                if (jobs_.empty()) {
                    return;
                }
            }
            const TestJob job = take_job();
            if (names_later_) {
                worker_of_[job.number] = &self;
                if (std::exchange(self.named, false)) {
                    self.namer.name(neutral_name_);
                }
            }
            lock.unlock();
            start.restore();
            set_current_thread_name(std::string(job.record.name));
            if (!names_later_) {
                self.namer.name(job.record.name);
            }
            CompletedTest done = run_test(job, config_.tests, stopping());
            lock.lock();
            if (names_later_) {
                worker_of_[job.number] = nullptr;
            }
            hand_in(std::move(done), 1);
        }
    }

    // Gives the system's name of their test to the threads of the tests
    // that have run for a while, once each. A test that waits for a thread
    // is looked at again later.
    void name_overdue(Clock::time_point now) {
        while (!unnamed_.empty() && unnamed_.front().first <= now) {
            const std::size_t number = unnamed_.front().second;
            unnamed_.pop_front();
            if (Worker* worker = worker_of_[number]) {
                worker->namer.name(tests_[number].name);
                worker->named = true;
            } else if (running_.contains(number)) {
                unnamed_.emplace_back(now + name_after, number);
            }
        }
    }

    // Takes a finished test's result, and carries the run on as far as it
    // goes. `self` is 1 when the calling thread takes a job next.
    void hand_in(CompletedTest done, std::size_t self) {
        if (stopped_) {
            running_.finish(done.number);
            if (running_.size() == 0) {
                wake_main();
            }
            return;
        }
        results_.push_back(std::move(done));
        attempt([this] { advance(); });
        supply(self);
    }

    // Starts tests while fewer than the worker count run, and delivers the
    // results received, one at a time; a started test that is not to run
    // has its result at once. Throws on an output error.
    void advance() {
        for (;;) {
            if (stop_if_interrupted()) {
                return;
            }
            while (running_.size() < config_.worker_count && next_ < tests_.size()) {
                start_next();
            }
            if (results_.empty()) {
                break;
            }
            if (concurrent_) {
                // A test whose result has arrived still counts as running
                // here: its deadline passed while it ran.
                note_deadlines(Clock::now());
            }
            CompletedTest test = std::move(results_.front());
            results_.pop_front();
            running_.finish(test.number);
            const bool failure = test.result.is_failure();
            notes_withheld_ =
                notes_withheld_ || (failure && !config_.tests.explain && !test.failure_details.notes.empty());
            deliver(test, state_, *reporter_, log_file_);
            if (config_.fail_fast && failure) {
                stop();
                return;
            }
        }
        if (finished()) {
            wake_main();
        }
    }

    void start_next() {
        const std::size_t number = next_++;
        const TestRecord& record = tests_[number];
        const bool runs = !record.ignore && config_.run_tests;
        const bool to_name = names_later_ && runs;
        if (concurrent_ || to_name) {
            const auto now = Clock::now();
            if (concurrent_) {
                deadlines_.emplace_back(now + config_.long_running_after, number);
            }
            if (to_name) {
                // The main thread waits without a time limit when nothing
                // is to be named.
                if (unnamed_.empty()) {
                    wake_main();
                }
                unnamed_.emplace_back(now + name_after, number);
            }
        }
        reporter_->report_test_start(record);
        running_.add(number);
        TestJob job{number, record};
        if (runs) {
            jobs_.push_back(std::move(job));
        } else {
            results_.push_back(skipped_result(job));
        }
    }

    // Reports every test still running whose deadline has passed, once, and
    // forgets the deadlines of tests that have finished.
    void note_deadlines(Clock::time_point now) {
        while (!deadlines_.empty()) {
            const auto [deadline, number] = deadlines_.front();
            const bool running = running_.contains(number);
            if (running && deadline > now) {
                break;
            }
            deadlines_.pop_front();
            if (running) {
                reporter_->report_long_running(tests_[number]);
            }
        }
    }

    // Wakes waiting threads for the jobs beyond the `self` the calling thread
    // takes itself, and starts threads while the jobs still outnumber them
    // and the worker count allows. When the system is out of threads the
    // jobs wait for a thread to finish its test, or for the main thread when
    // there is no thread.
    void supply(std::size_t self) {
        std::size_t spare = jobs_.size() > self ? jobs_.size() - self : 0;
        for (std::size_t woken = 0; woken < spare && woken < waiting_; ++woken) {
            work_.notify_one();
        }
        while (spare > waiting_ && threads_.size() < config_.worker_count) {
            try {
                threads_.emplace_back([run = shared_from_this()] { run->serve(); });
            } catch (const std::system_error& error) {
                if (error.code() != std::errc::resource_unavailable_try_again) {
                    fatal("failed to spawn thread to run test: " + describe(error.code()));
                }
                return;
            }
            --spare;
        }
    }

    TestJob take_job() {
        TestJob job = std::move(jobs_.front());
        jobs_.pop_front();
        return job;
    }

    void drop_jobs() {
        for (const TestJob& job : jobs_) {
            running_.finish(job.number);
        }
        jobs_.clear();
    }

    bool finished() const { return next_ == tests_.size() && running_.size() == 0 && results_.empty(); }

    // No test starts and no result is delivered after this. A test that has
    // started still runs (the run waits for it to unwind), unless no thread
    // is there to run it.
    void stop() {
        if (stopped_) {
            return;
        }
        stopped_ = true;
        stopping_.store(true, std::memory_order_release);
        if (threads_.empty()) {
            drop_jobs();
        }
        for (const CompletedTest& test : results_) {
            running_.finish(test.number);
        }
        results_.clear();
        wake_main();
    }

    // For a test between its tries, without the run lock: whether the run
    // has stopped or is being interrupted, so that no further try starts.
    std::function<bool()> stopping() const {
        return [this] {
            return stopping_.load(std::memory_order_acquire) || interrupted_.load(std::memory_order_acquire);
        };
    }

    bool stop_if_interrupted() {
        if (interrupted_.load(std::memory_order_acquire)) {
            stop();
            return true;
        }
        return false;
    }

    // Runs a step that writes the report; an output error stops the run and
    // is thrown on the main thread when the run ends.
    template <class Step>
    void attempt(Step step) {
        try {
            step();
        } catch (...) {
            if (!error_) {
                error_ = std::current_exception();
            }
            stop();
        }
    }

    // The main thread's wake-ups: taken before it looks at the run, so that
    // a change made after the look ends its next wait.
    std::uint64_t wakes() {
        const std::lock_guard lock(wake_mutex_);
        return wakes_;
    }
    void wake_main() {
        {
            const std::lock_guard lock(wake_mutex_);
            ++wakes_;
        }
        main_wake_.notify_one();
    }
    void wait_main(std::uint64_t seen, std::optional<Clock::time_point> until) {
        std::unique_lock lock(wake_mutex_);
        const auto woken = [&] { return wakes_ != seen; };
        if (until) {
            main_wake_.wait_until(lock, *until, woken);
        } else {
            main_wake_.wait(lock, woken);
        }
    }

    // A test thread's own, changed under the run lock.
    struct Worker {
        platform::ThreadNamer namer;
        // The system may hold a test's name for it.
        bool named = true;
    };
    // How long a test runs before the system's name of its thread is set.
    static constexpr std::chrono::milliseconds name_after{50};

    const std::vector<TestRecord> tests_;
    const Config config_;
    const bool concurrent_;
    const bool names_later_ = platform::ThreadNamer::names_from_other_threads();
    // The system's name of the main thread, which test threads take between
    // named tests.
    const std::string neutral_name_ = names_later_ ? platform::os_thread_name() : std::string();
    ReportWriter* const reporter_;
    LogFile* const log_file_;

    std::atomic<bool> interrupted_{false};
    // Set with stopped_, for test threads that do not hold the run lock.
    std::atomic<bool> stopping_{false};
    std::mutex wake_mutex_;
    std::condition_variable main_wake_;
    std::uint64_t wakes_ = 0;

    // Everything below is guarded by the run lock.
    std::mutex mutex_;
    RunState state_;
    std::size_t next_ = 0;
    RunningTests running_;
    // Results received and not yet delivered.
    std::deque<CompletedTest> results_;
    // Deadlines are noted in start order and all lie the same span after
    // their start, so the earliest pending one is always at the front.
    std::deque<std::pair<Clock::time_point, std::size_t>> deadlines_;
    // When names_later_: the tests started and not yet named, at the time
    // to name them, in the same order; and the thread of each running test.
    std::deque<std::pair<Clock::time_point, std::size_t>> unnamed_;
    std::vector<Worker*> worker_of_;
    bool stopped_ = false;
    bool notes_withheld_ = false;  // see RunOutcome
    std::exception_ptr error_;
    // Started tests waiting for a thread.
    std::deque<TestJob> jobs_;
    std::condition_variable work_;
    std::size_t waiting_ = 0;  // threads waiting for a job
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

void list_tests(std::span<const TestRecord* const> registry, const RunOptions& options, ReportWriter& writer,
                LogFile* log_file) {
    writer.report_listing_start();
    ListState state;
    for (const TestRecord& record : select_tests(registry, options)) {
        ++state.tests;
        if (record.ignore) {
            ++state.ignored;
        }
        writer.report_listed_test(record, "test");
        if (log_file != nullptr) {
            log_file->write_line("test " + std::string(record.name));
        }
    }
    writer.report_listing_end(state);
}

RunOutcome run_tests(std::span<const TestRecord* const> registry, const RunOptions& options, ReportWriter& writer,
                     const RunConfig& config) {
    const auto run_started = Clock::now();
    std::vector<TestRecord> tests = select_tests(registry, options);

    RunState state;
    state.show_output = options.show_output;
    state.filtered_out = registry.size() - tests.size();
    state.flaky_fails = config.flaky_fails;
    std::optional<std::uint64_t> seed = options.shuffle_seed;
    if (!seed && options.shuffle) {
        seed = draw_seed();
    }
    writer.report_run_start(tests.size(), seed);
    state.total = tests.size();
    if (seed) {
        shuffle_tests(tests, *seed);
    }

    Run::Config run_config;
    run_config.worker_count = config.worker_count > 0 ? config.worker_count : 1;
    run_config.fail_fast = options.fail_fast;
    run_config.run_tests = options.run_tests;
    run_config.long_running_after = config.long_running_after;
    run_config.tests = {!options.no_capture, options.time_options, config.measure_time, config.explain, config.retries};
    const auto run = std::make_shared<Run>(std::move(tests), run_config, writer, config.log_file, std::move(state));

    // The interrupt reaches this run for as long as the run lasts.
    struct Detach {
        RunInterrupt* interrupt;
        ~Detach() {
            if (interrupt != nullptr) {
                interrupt->on_request({});
            }
        }
    } detach{config.interrupt};
    if (config.interrupt != nullptr) {
        config.interrupt->on_request([run] { run->interrupt(); });
    }

    RunOutcome outcome;
    try {
        run->run();
    } catch (...) {
        run->finish(config.end_tool_runs, config.wind_down_limit);
        throw;
    }
    outcome.abandoned_tests = run->finish(config.end_tool_runs, config.wind_down_limit);
    // Whatever the tools left running goes with the run that started it.
    if (config.end_left_processes != nullptr) {
        config.end_left_processes();
    }
    if (const std::exception_ptr error = run->error()) {
        std::rethrow_exception(error);
    }
    if (const int signal = config.interrupt != nullptr ? config.interrupt->requested() : 0; signal != 0) {
        outcome.interrupted_by = signal;
        return outcome;
    }

    outcome.notes_withheld = run->notes_withheld();
    RunState final_state = run->take_state();
    final_state.run_time = Clock::now() - run_started;
    outcome.success = writer.report_run_end(final_state);
    return outcome;
}

}  // namespace runner
