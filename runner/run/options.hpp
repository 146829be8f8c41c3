#pragma once

// The run command line, read once, with the environment settings it depends
// on (settings.hpp), into a RunOptions value that nothing changes afterwards.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runner/base/diagnostic.hpp"
#include "runner/core/option_types.hpp"
#include "runner/core/settings.hpp"
#include "runner/core/test_record.hpp"

namespace runner {

// One shard of a run spread over several processes: of the selected tests,
// numbered from 0 in registry order, those whose number mod `total` is `index`.
struct Shard {
    std::size_t index = 0;
    std::size_t total = 1;
    friend bool operator==(const Shard&, const Shard&) = default;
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
    std::optional<Shard> shard;               // from a build engine, never the command line
    friend bool operator==(const RunOptions&, const RunOptions&) = default;
};

// Outcomes of parsing other than a RunOptions value.
struct HelpRequested {
    std::string text;  // the whole help screen, ready for standard output
};
struct UsageError {
    std::string message;  // printed as "error: <message>\n", exit status 101
};

struct ParsedOptions {
    // A Diagnostic is a malformed environment setting: fatal, exit status 101.
    std::variant<RunOptions, HelpRequested, UsageError, Diagnostic> outcome;
    // Set when --logfile was given: the deprecation warning is written to
    // standard output before anything else of the run.
    bool warn_logfile_deprecated = false;
};

// Parses the process arguments, program name first.
ParsedOptions parse_options(std::span<const std::string> args, const EnvLookup& env);

}  // namespace runner
