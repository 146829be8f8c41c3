#pragma once

// The run command line and the runner's environment settings, read once into
// a RunOptions value that nothing changes afterwards.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runner/test_record.hpp"

namespace runner {

// Names of the runner's environment settings.
namespace env {
inline constexpr std::string_view nocapture = "KIVO_TEST_NOCAPTURE";
inline constexpr std::string_view shuffle = "KIVO_TEST_SHUFFLE";
inline constexpr std::string_view shuffle_seed = "KIVO_TEST_SHUFFLE_SEED";
inline constexpr std::string_view threads = "KIVO_TEST_THREADS";
inline constexpr std::string_view time_unit = "KIVO_TEST_TIME_UNIT";
inline constexpr std::string_view time_integration = "KIVO_TEST_TIME_INTEGRATION";
inline constexpr std::string_view time_doc = "KIVO_TEST_TIME_DOCTEST";
inline constexpr std::string_view allow_unstable = "KIVO_TEST_ALLOW_UNSTABLE";
inline constexpr std::string_view backtrace = "KIVO_TEST_BACKTRACE";
}  // namespace env

// Looks up an environment setting: its value when it is present and valid
// UTF-8, nullopt otherwise.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
std::optional<std::string> process_env(std::string_view name);
// Whether `bytes` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool is_well_formed_utf8(std::string_view bytes);

enum class IgnoredHandling { Skip, Include, Only };
enum class ReportFormat { Pretty, Terse, Json, Junit };
enum class ColorChoice { Auto, Always, Never };

struct TimeLimits {
    std::chrono::milliseconds warn;
    std::chrono::milliseconds critical;
    friend bool operator==(const TimeLimits&, const TimeLimits&) = default;
};

struct TimeOptions {
    bool enforce = false;  // --ensure-time
    TimeLimits unit{std::chrono::milliseconds(50), std::chrono::milliseconds(100)};
    TimeLimits integration{std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};
    TimeLimits doc{std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};

    // The limits that apply to a test of `kind`; unclassified tests have
    // fixed limits of 60 and 120 seconds.
    TimeLimits limits_for(TestKind kind) const;
    friend bool operator==(const TimeOptions&, const TimeOptions&) = default;
};

struct RunOptions {
    bool list = false;                 // --list
    std::vector<std::string> filters;  // positional arguments, in order
    bool exact = false;                // --exact
    std::vector<std::string> skip;     // every --skip, in order
    IgnoredHandling ignored_handling = IgnoredHandling::Skip;
    bool exclude_should_panic = false;  // --exclude-should-panic
    bool run_tests = true;              // false with --bench and without --test
    bool run_benchmarks = false;        // --bench
    bool fail_fast = false;             // --fail-fast
    bool force_in_process = false;      // --force-run-in-process; no further effect
    bool no_capture = false;            // --no-capture, --nocapture or KIVO_TEST_NOCAPTURE
    bool show_output = false;           // --show-output
    std::optional<std::size_t> worker_count;  // --test-threads
    ColorChoice color = ColorChoice::Auto;
    ReportFormat format = ReportFormat::Pretty;
    bool shuffle = false;
    std::optional<std::uint64_t> shuffle_seed;
    std::optional<std::string> log_file;      // --logfile
    std::optional<TimeOptions> time_options;  // --report-time or --ensure-time
    friend bool operator==(const RunOptions&, const RunOptions&) = default;
};

// Outcomes of parsing other than a RunOptions value.
struct HelpRequested {
    std::string text;  // the whole help screen, ready for standard output
};
struct UsageError {
    std::string message;  // printed as "error: <message>\n", exit status 101
};
struct FatalSetting {
    std::string message;  // a malformed environment value; fatal, exit status 101
};

struct ParsedOptions {
    std::variant<RunOptions, HelpRequested, UsageError, FatalSetting> outcome;
    // Set when --logfile was given: the deprecation warning is written to
    // standard output before anything else of the run.
    bool warn_logfile_deprecated = false;
};

// Parses the process arguments, program name first.
ParsedOptions parse_options(std::span<const std::string> args, const EnvLookup& env);

// The worker count from KIVO_TEST_THREADS, read at run start only when
// --test-threads is absent. nullopt when unset; FatalSetting when malformed.
std::variant<std::optional<std::size_t>, FatalSetting> worker_count_setting(const EnvLookup& env);

}  // namespace runner
