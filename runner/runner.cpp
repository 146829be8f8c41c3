#include "runner/runner.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "runner/base/source_location.hpp"
#include "runner/core/capture.hpp"
#include "runner/core/expectation_updates.hpp"
#include "runner/platform/environment.hpp"
#include "runner/platform/file.hpp"
#include "runner/platform/paths.hpp"
#include "runner/platform/platform.hpp"
#include "runner/platform/process.hpp"
#include "runner/platform/signals.hpp"
#include "runner/report/output.hpp"
#include "runner/report/tee_writer.hpp"
#include "runner/report/writer.hpp"
#include "runner/report/writers.hpp"
#include "runner/run/engine.hpp"
#include "runner/run/junit_files.hpp"
#include "runner/run/options.hpp"
#include "runner/run/run_loop.hpp"
#include "runner/run/select.hpp"

namespace runner {

namespace {

constexpr int failure_status = 101;

// How long the stop watch waits for the JUnit files to be written before it
// ends a process that is stuck; a stuck write is given up, its half-written
// file deleted.
constexpr std::chrono::milliseconds last_junit_write{2000};

// Everything a process ending without unwinding must not leave behind: the
// tools it started, its temporary directories and its half-written files.
void clean_up_everything_before_exit() {
    clean_up_before_exit();
    platform::remove_partial_files_before_exit();
}

// The JUnit files of the run under way, for the stop watch to write when the
// process must end while something else is stuck (a report written to a
// reader that never reads, say).
class PendingJunitFiles {
public:
    // Makes `files` the run's while the registration lives.
    class Registration {
    public:
        Registration(PendingJunitFiles& pending, JunitFiles& files) : pending_(pending) { pending_.set(&files); }
        ~Registration() { pending_.set(nullptr); }
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;

    private:
        PendingJunitFiles& pending_;
    };

    // From the watch's thread. The messages of a failed write are not
    // reported: standard error may be what is stuck.
    void write_before_exit(int signal) {
        const std::lock_guard lock(mutex_);
        if (files_ != nullptr) (void)files_->write_before_exit(signal, last_junit_write);
    }

private:
    void set(JunitFiles* files) {
        const std::lock_guard lock(mutex_);
        files_ = files;
    }

    std::mutex mutex_;
    JunitFiles* files_ = nullptr;
};

void write_stderr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// A malformed environment setting is reported like a failure of the main
// thread, located here.
void report_fatal_setting(const Diagnostic& fatal, SourceLocation where = SourceLocation::current()) {
    write_failure_report(fatal.message, where.file_name(), where.line(), where.column());
    note_infrastructure_failure(process_env, fatal.message);
}

// An error of the runner itself, not of a test: on standard error, and for a
// build engine that asks for it, in its file.
void report_runner_error(const std::string& message) {
    write_stderr("error: " + message + "\n");
    note_infrastructure_failure(process_env, "error: " + message);
}

bool decide_colour(const RunOptions& options) {
    return use_colour(options.color, options.no_capture, stdout_is_terminal(),
                      env::read_colour_conventions(process_env));
}

// --test-threads, else the environment setting, else the processor count.
// nullopt after the fatal report of a malformed setting.
std::optional<std::size_t> decide_worker_count(const RunOptions& options) {
    if (options.worker_count) {
        return *options.worker_count;
    }
    const auto setting = env::read_threads(process_env);
    if (!setting) {
        report_fatal_setting(setting.error());
        return std::nullopt;
    }
    if (*setting) {
        return **setting;
    }
    return platform::processor_count();
}

// Read here only to reject a malformed value before anything runs; the
// suite reads it again at every run of its tool.
bool tool_timeout_is_valid() {
    const auto setting = env::read_tool_timeout(process_env);
    if (!setting) {
        report_fatal_setting(setting.error());
        return false;
    }
    return true;
}

// The report and the log file stand as they are (the log file is flushed at
// every line); what the standard streams buffer goes out, then the process
// ends by the signal that interrupted it.
[[noreturn]] void end_interrupted(int signal) {
    // Abandoned tests may still be running: nothing of theirs may outlive
    // the process.
    clean_up_everything_before_exit();
    std::fflush(stdout);
    std::fflush(stderr);
    platform::end_by_signal(signal);
}

ReportOutput make_report_output() { return report_output_from_environment(stdout); }

// After the report of a run whose failures had notes that the report does
// not show: where people look when a run fails, the way to see them.
constexpr std::string_view explain_hint =
    "note: set KIVO_TEST_EXPLAIN=1 to show what the tool printed and how it ended, for each failure\n";
static_assert(explain_hint.find(env::explain) != std::string_view::npos);

// A typo in a filter would otherwise pass silently as a run of no tests.
void warn_of_unmatched_filters(std::span<const TestRecord* const> registry, const RunOptions& options) {
    const std::vector<std::string> unmatched = unmatched_filters(registry, options);
    if (unmatched.empty()) return;
    std::string line =
        unmatched.size() == 1 ? "warning: no test matched the filter " : "warning: no test matched the filters ";
    const char* separator = "";
    for (const std::string& filter : unmatched) {
        line += std::exchange(separator, ", ");
        line += '`' + filter + '`';
    }
    write_stderr(line + "\n");
}

// The file name of the suite's program, which names its JUnit document.
std::string suite_program_name(std::span<const std::string> args) {
    std::string name =
        args.empty() ? std::string() : platform::path_text(platform::path_from_text(args.front()).filename());
    return name.empty() ? "tests" : name;
}

// Why a run that would update golden files (KIVO_TEST_UPDATE_GOLDEN) must
// not start, if it must not: in CI an update would hide a regression; a
// build engine runs the suite on copies of them; and a directory that
// cannot be written would fail every update after the tests had run.
std::optional<std::string> golden_update_refusal(const std::optional<std::filesystem::path>& expectation_dir) {
    const std::string setting(env::update_golden);
    if (env::read_ci(process_env)) {
        return setting + " is set, and so is " + std::string(env::ci) + " (`" + process_env(env::ci).value_or("") +
               "`): golden files are not updated in CI, where an update would hide a regression";
    }
    if (under_engine(process_env)) {
        return setting +
               " is set under a build engine, whose golden files are copies: run the suite itself to update them";
    }
    if (expectation_dir) {
        if (const auto checked = platform::check_replaceable(*expectation_dir / ".update-check"); !checked) {
            return setting + " is set, but the golden files in `" + platform::path_text(*expectation_dir) +
                   "` cannot be written: " + describe(checked.error());
        }
    }
    return std::nullopt;
}

// After a run with KIVO_TEST_UPDATE_GOLDEN: a line for each golden file
// rewritten, then how many there were.
void report_golden_updates() {
    const std::vector<std::string> updates = take_expectation_updates();
    std::string text;
    for (const std::string& line : updates) text += line + "\n";
    if (updates.empty()) {
        text += "no golden file updated\n";
    } else {
        text += "updated " + std::to_string(updates.size()) + (updates.size() == 1 ? " golden file" : " golden files") +
                "; `git diff tests/golden` shows the changes\n";
    }
    write_stderr(text);
}

// What the JUnit file for CI servers says of the run besides its tests.
JunitFileConfig junit_file_config(std::span<const std::string> args, std::size_t worker_count,
                                  std::span<const ReportProperty> properties, std::vector<std::string> selected) {
    JunitFileConfig config;
    config.suite_name = suite_program_name(args);
    config.selected = std::move(selected);
    config.host_name = platform::host_name();
    config.started_at = std::chrono::system_clock::now();
    config.worker_count = worker_count;
    for (const ReportProperty& property : properties) config.properties.emplace_back(property.name, property.value);
    return config;
}

// Writes the JUnit files for CI servers, reporting each that cannot be
// written; false when any could not.
bool report_junit_failures(const std::vector<std::string>& failures) {
    for (const std::string& failure : failures) report_runner_error(failure);
    return failures.empty();
}

// Ends the process at once, without unwinding, for when test threads may
// still be running; the run has ended all the same.
[[noreturn]] void leave_without_unwinding(PrematureExitMark& premature_exit, int status) {
    clean_up_everything_before_exit();
    premature_exit.ended_normally();
    platform::quick_exit(status);
}

// The whole run or listing; returns the exit status, or ends the process
// itself when test threads may still be running.
int run_main(std::span<const TestRecord* const> registry, std::span<const std::string> args,
             std::span<const ReportProperty> properties, const std::optional<std::filesystem::path>& expectation_dir,
             RunInterrupt& interrupt, PrematureExitMark& premature_exit, PendingJunitFiles& pending_junit_files) {
    const ParsedOptions parsed = parse_options(args, process_env);
    if (const auto* help = std::get_if<HelpRequested>(&parsed.outcome)) {
        std::fwrite(help->text.data(), 1, help->text.size(), stdout);
        std::fflush(stdout);
        return 0;
    }
    if (const auto* usage = std::get_if<UsageError>(&parsed.outcome)) {
        report_runner_error(usage->message);
        return failure_status;
    }
    if (const auto* fatal = std::get_if<Diagnostic>(&parsed.outcome)) {
        report_fatal_setting(*fatal);
        return failure_status;
    }
    RunOptions options = std::get<RunOptions>(parsed.outcome);
    const auto engine = read_engine_requests(process_env);
    if (!engine) {
        report_fatal_setting(engine.error());
        return failure_status;
    }
    const EngineRequests& requests = *engine;
    const bool update_golden = !options.list && env::read_update_golden(process_env);
    if (update_golden) {
        if (const auto refusal = golden_update_refusal(expectation_dir)) {
            report_runner_error(*refusal);
            return failure_status;
        }
    }
    apply_engine_requests(requests, options);
    if (const auto& failure = premature_exit.failure()) {
        report_runner_error(*failure);
        return failure_status;
    }
    if (const auto prepared = prepare_engine_files(requests, options.list); !prepared) {
        report_runner_error(prepared.error().message);
        return failure_status;
    }
    std::optional<std::filesystem::path> junit_file;
    if (!options.list) {
        auto setting = env::read_junit_file(process_env);
        if (!setting) {
            report_fatal_setting(setting.error());
            return failure_status;
        }
        junit_file = std::move(*setting);
        if (junit_file && names_junit_directory(*junit_file)) {
            const std::vector<TestRecord> selected = select_tests(registry, options);
            std::optional<std::string_view> only;
            if (selected.size() == 1) only = selected.front().name;
            auto file = junit_file_in_directory(*junit_file, suite_program_name(args), only);
            if (!file) {
                report_runner_error(file.error().message);
                return failure_status;
            }
            junit_file = std::move(*file);
        }
        if (junit_file) {
            if (const auto checked = check_junit_file(*junit_file); !checked) {
                report_runner_error(checked.error().message);
                return failure_status;
            }
        }
    }

    warn_of_unmatched_filters(registry, options);
    // A listing never colours; the terminal's description is read only for
    // a report that does.
    const bool colour = !options.list && decide_colour(options);
    ReportOutput out = colour ? make_report_output() : ReportOutput(stdout);
    // Declared outside the try block: when an output error is thrown while
    // abandoned test threads still write, the catch below must run with the
    // streams still routed through the capture.
    std::optional<OutputCapture> capture;
    try {
        if (parsed.warn_logfile_deprecated) {
            // Glued to the front of a JSON stream or an XML document, the
            // warning would make them unreadable: there it goes to stderr.
            if (options.format == ReportFormat::Json || options.format == ReportFormat::Junit) {
                write_stderr("warning: `--logfile` is deprecated\n");
            } else {
                out.write("warning: `--logfile` is deprecated");
            }
        }
        std::optional<LogFile> log_file;
        if (options.list) {
            const auto writer = make_list_writer(options.format, out);
            if (options.log_file) {
                log_file.emplace(*options.log_file);
            }
            list_tests(registry, options, *writer, log_file ? &*log_file : nullptr);
            out.flush();
            return 0;
        }

        const auto worker_count = decide_worker_count(options);
        if (!worker_count || !tool_timeout_is_valid()) {
            return failure_status;
        }
        const auto retries = env::read_retries(process_env);
        if (!retries) {
            report_fatal_setting(retries.error());
            return failure_status;
        }
        const WriterConfig writer_config{colour, options.time_options, *worker_count > 1};
        const auto writer = make_run_writer(options.format, out, writer_config);
        std::optional<JunitFiles> junit_files;
        std::optional<PendingJunitFiles::Registration> pending;
        std::optional<TeeWriter> both_reports;
        auto places = junit_file_places(junit_file, requests);
        if (!places.empty()) {
            std::optional<std::filesystem::path> log_path;
            if (options.log_file) log_path = platform::path_from_text(*options.log_file);
            if (const auto apart = check_junit_places_apart(places, log_path); !apart) {
                report_runner_error(apart.error().message);
                return failure_status;
            }
        }
        if (!places.empty()) {
            std::vector<std::string> selected;
            for (const TestRecord& record : select_tests(registry, options)) selected.emplace_back(record.name);
            junit_files.emplace(std::move(places),
                                junit_file_config(args, *worker_count, properties, std::move(selected)));
            pending.emplace(pending_junit_files, *junit_files);
            both_reports.emplace(*writer, junit_files->writer(), options.time_options.has_value());
        }
        if (options.log_file) {
            log_file.emplace(*options.log_file);
        }
        if (!options.no_capture) {
            capture.emplace();
        }
        RunConfig config;
        config.worker_count = *worker_count;
        config.log_file = log_file ? &*log_file : nullptr;
        config.interrupt = &interrupt;
        config.measure_time = junit_files.has_value();
        config.explain = env::read_explain(process_env);
        config.retries = *retries;
        config.flaky_fails = env::read_flaky_fails(process_env);
        const RunOutcome outcome =
            run_tests(registry, options, both_reports ? static_cast<ReportWriter&>(*both_reports) : *writer, config);
        if (outcome.interrupted_by != 0) {
            // The stopped run no longer calls the writers, so the JUnit
            // files can be completed with the tests it cut short. Then
            // without unwinding: abandoned test threads may still write. The
            // premature-exit mark stays: the run did not end.
            if (junit_files) {
                (void)report_junit_failures(junit_files->write_interrupted(outcome.interrupted_by));
            }
            if (update_golden) report_golden_updates();
            end_interrupted(outcome.interrupted_by);
        }
        out.flush();
        if (update_golden) report_golden_updates();
        if (!outcome.success && outcome.notes_withheld) {
            write_stderr(std::string(explain_hint));
        }
        const bool written = !junit_files || report_junit_failures(junit_files->write());
        if (outcome.success && written) {
            return 0;
        }
        if (outcome.abandoned_tests) {
            leave_without_unwinding(premature_exit, failure_status);
        }
        return failure_status;
    } catch (const std::system_error& error) {
        // An OutputError of a report, the log file or the JUnit document, or
        // the standard library's own (a thread that cannot start, say).
        report_runner_error("io error when listing tests: " + describe(error.code()));
        // Test threads may still be running: leave without unwinding.
        leave_without_unwinding(premature_exit, failure_status);
    }
}

}  // namespace

void test_main(std::span<const TestRecord* const> tests, int argc, const char* const* argv,
               std::span<const ReportProperty> properties,
               const std::optional<std::filesystem::path>& expectation_dir) {
    const std::vector<std::string> args = platform::command_line_arguments(argc, argv);
    set_current_thread_name("main");
    // Before any output: each complete line is passed on as it ends, also
    // into a pipe or a file.
    platform::write_bytes_as_they_are(stdout);
    platform::write_bytes_as_they_are(stderr);
    platform::show_utf8_on_console();
    platform::buffer_by_line(stdout);
    platform::ignore_write_signals();
    PrematureExitMark premature_exit(process_env);
    // What the tools leave running outside their process groups comes to
    // this process, which ends it with the run (Linux; elsewhere it cannot).
    (void)platform::adopt_orphans();
    int status = 0;
    RunInterrupt interrupt;
    PendingJunitFiles pending_junit_files;
    {
        // First, while this is the only thread: every thread started later
        // inherits the blocked stop signals. The first one ends the tools'
        // process groups (which a terminal's interrupt does not reach) and
        // stops the run; a later one kills them without grace; and should
        // the process still be there some seconds later (a report write
        // stuck on a reader that never reads, say), the watch cleans up and
        // ends it itself. Without the watch the signals keep their default
        // action.
        platform::StopHandlers handlers;
        handlers.on_request = [&interrupt](int signal) {
            interrupt.request(signal);
            end_all_tool_runs();
        };
        handlers.on_hurry = [](int) { hurry_all_tool_runs(); };
        handlers.on_overdue = [&pending_junit_files](int signal) {
            pending_junit_files.write_before_exit(signal);
            clean_up_everything_before_exit();
        };
        auto watch = platform::StopSignals::start(std::move(handlers));
        status = run_main(tests, args, properties, expectation_dir, interrupt, premature_exit, pending_junit_files);
        // A signal that came outside the run (while listing, say) still ends
        // the process by it, while the watch still guards the ending.
        if (const int signal = interrupt.requested(); signal != 0) {
            end_interrupted(signal);
        }
    }
    premature_exit.ended_normally();
    if (status != 0) {
        std::exit(status);
    }
}

}  // namespace runner
