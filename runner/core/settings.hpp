#pragma once

// The readers of the runner's environment settings, each under the comment
// that says what it honours. The names, with every other environment
// variable the runner reads, are in base/env_names.hpp. The readers take the
// lookup as a parameter, so tests can serve values of their own.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runner/base/diagnostic.hpp"
#include "runner/base/env_names.hpp"
#include "runner/base/expected.hpp"

namespace runner {

// Looks up an environment setting: its value when it is present and valid
// UTF-8, nullopt otherwise.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
std::optional<std::string> process_env(std::string_view name);

// A reader's error is a Diagnostic: a malformed setting, fatal (exit status
// 101).

struct TimeLimits {
    std::chrono::milliseconds warn;
    std::chrono::milliseconds critical;
    friend bool operator==(const TimeLimits&, const TimeLimits&) = default;
};

namespace env {

// KIVO_TEST_NOCAPTURE: any value but "0" turns output capture off, unless the command line
// already did.
bool read_nocapture(const EnvLookup& env);

// KIVO_TEST_SHUFFLE: any value but "0" shuffles an unstable-options run without --shuffle.
bool read_shuffle(const EnvLookup& env);

// KIVO_TEST_SHUFFLE_SEED: the seed of an unstable-options run without --shuffle-seed.
Expected<std::optional<std::uint64_t>, Diagnostic> read_shuffle_seed(const EnvLookup& env);

// KIVO_TEST_THREADS: the worker count, read at run start only when --test-threads is absent.
Expected<std::optional<std::size_t>, Diagnostic> read_threads(const EnvLookup& env);

// KIVO_TEST_TIME_UNIT, KIVO_TEST_TIME_INTEGRATION, KIVO_TEST_TIME_DOCTEST:
// "WARN,CRITICAL" milliseconds for unit, integration and doc tests, read
// with --report-time or --ensure-time; `absent` when the setting is.
Expected<TimeLimits, Diagnostic> read_time_limits(const EnvLookup& env, std::string_view name, TimeLimits absent);

// KIVO_TEST_ALLOW_UNSTABLE: present (with any value), -Z is accepted.
bool read_allow_unstable(const EnvLookup& env);

// KIVO_TEST_BACKTRACE: any value but "0" adds a backtrace to every failure report. Read at every
// report, from the process environment.
bool read_backtrace(const EnvLookup& env);

// KIVO_TEST_KEEP_SANDBOX: any value but "0", the live suite keeps the sandbox home of a failing
// case instead of deleting it, and names its path in the case's output.
bool read_keep_sandbox(const EnvLookup& env);

// KIVO_TEST_EXPLAIN: any value but "0", the notes that a failing test hands the runner to
// explain its failure (for the live suite: how its tool ran, ended and what
// it printed) are printed into the test's output after its failure report.
// Off, they are kept out of the output, and a run with such failures ends
// with a line on standard error that names this setting.
bool read_explain(const EnvLookup& env);

// The colour conventions that many command-line programs share, for
// --color auto: a NO_COLOR that is set and not empty turns colour off even
// on a terminal; a CLICOLOR_FORCE that is set and not "0" turns it on even
// when standard output is not one. NO_COLOR wins when both are set.
struct ColourConventions {
    bool no_color = false;
    bool force = false;
};
ColourConventions read_colour_conventions(const EnvLookup& env);

// KIVO_TEST_TOOL_TIMEOUT: whole seconds that one run of the tool under test may take before its
// process group is ended and its case fails; no limit when absent. Read by
// the runner at run start, which rejects a malformed value, and by the suite
// at every run of the tool. At most 2^64 - 1, and a limit beyond a century
// counts as a century.
Expected<std::optional<std::chrono::seconds>, Diagnostic> read_tool_timeout(const EnvLookup& env);

// KIVO_TEST_JUNIT: where a run writes its JUnit document for CI servers, beside whatever
// the console shows; none when absent. Read at run start; an empty value is
// fatal.
Expected<std::optional<std::filesystem::path>, Diagnostic> read_junit_file(const EnvLookup& env);

// KIVO_TEST_UPDATE_GOLDEN: any value but "0", a test whose result differs from an expectation kept
// in a file (the live suite's golden files) rewrites that file from the
// result and passes that check. Read at run start, by the failure reports
// and by the suite.
bool read_update_golden(const EnvLookup& env);
// CI: set by CI services. A true value (anything but empty, "0", "false", "no"
// and "off", in any case) refuses a run with the update above: an update
// there would hide a regression.
bool read_ci(const EnvLookup& env);

// KIVO_TEST_RETRIES: how many more times a failing test runs (0, the default: none), each try
// calling the test anew; a test that passes on a later try passes as flaky.
// Read at run start; anything but a whole number up to max_retries is fatal.
inline constexpr std::size_t max_retries = 100;
Expected<std::size_t, Diagnostic> read_retries(const EnvLookup& env);
// KIVO_TEST_FLAKY_FAILS: any value but "0", a flaky pass fails the run.
bool read_flaky_fails(const EnvLookup& env);

}  // namespace env
}  // namespace runner
