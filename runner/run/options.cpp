/*
 * Turns the process arguments and the environment settings into one outcome: run options, the help
 * text, a usage error or a malformed setting. parse_options first has the arguments collected into
 * an Occurrences value, then answers a help request, and only then calls validate, which checks
 * values and reads settings. validate returns at the first fault, so the order of its steps
 * decides which message is shown and matters when a step is added. A setting is read at the step
 * that needs it, so a malformed one that is not needed does no harm.
 */
#include "runner/run/options.hpp"

#include <array>
#include <limits>
#include <utility>

#include "runner/run/argument_reader.hpp"
#include "runner/run/help_text.hpp"
#include "runner/run/option_table.hpp"
#include "runner/text/decimal.hpp"

namespace runner {

namespace {

using cli::entry_of;
using cli::Occurrences;
using cli::Opt;

// `what` is the kind of thing refused: "flag", "option" or "format". For "flag" and "shuffle" the
// message begins: The "shuffle" flag is only accepted.
std::string gated_message(std::string_view what, std::string_view name) {
    return "The \"" + std::string(name) + "\" " + std::string(what) +
           " is only accepted with -Z unstable-options on a development build";
}

// Validation of the collected arguments, in the fixed order that decides
// which message a command line with several faults gets.
std::variant<RunOptions, UsageError, Diagnostic> validate(const Occurrences& found, const EnvLookup& env) {
    bool unstable = false;
    if (found.has(Opt::Unstable)) {
        // The setting is checked before the value, so without it a misspelled value gets this
        // message too.
        if (!env::read_allow_unstable(env)) {
            return UsageError{"the option `Z` is only accepted on development builds (set " +
                              std::string(env::allow_unstable) + " to allow it)"};
        }
        if (found.value_of(Opt::Unstable) != "unstable-options") {
            return UsageError{"Unrecognized option to `Z`"};
        }
        unstable = true;
    }

    if (!unstable) {
        // The order of the list decides between several gated flags: --ensure-time with
        // --report-time names report-time. Shuffle, its seed and the json and junit formats are
        // checked at their own steps below.
        for (const Opt gated :
             {Opt::ForceRunInProcess, Opt::ExcludeShouldPanic, Opt::FailFast, Opt::ReportTime, Opt::EnsureTime}) {
            if (found.has(gated)) return UsageError{gated_message("flag", entry_of(gated).long_name)};
        }
    }

    RunOptions options;

    if (found.has(Opt::ReportTime) || found.has(Opt::EnsureTime)) {
        TimeOptions time;
        time.enforce = found.has(Opt::EnsureTime);
        // The pairs point into `time`, so each pass replaces one member, which holds its default
        // until then. Unit, integration and doc are read in this order, and the first malformed
        // one ends the validation.
        for (auto [name, limits] :
             {std::pair{env::time_unit, &time.unit}, std::pair{env::time_integration, &time.integration},
              std::pair{env::time_doc, &time.doc}}) {
            auto read = env::read_time_limits(env, name, *limits);
            if (!read) return std::move(read).error();
            *limits = *read;
        }
        options.time_options = time;
    }

    if (found.has(Opt::Shuffle)) {
        if (!unstable) return UsageError{gated_message("flag", "shuffle")};
        options.shuffle = true;
    } else if (unstable) {
        // Without -Z the setting is left unread and causes no error, while the flag does.
        options.shuffle = env::read_shuffle(env);
    }

    constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
    if (found.has(Opt::ShuffleSeed)) {
        if (!unstable) return UsageError{gated_message("option", "shuffle-seed")};
        // When the option is given, KIVO_TEST_SHUFFLE_SEED is not read, so a malformed setting
        // cannot end the run.
        const ParsedNumber seed = parse_decimal(found.value_of(Opt::ShuffleSeed), u64_max);
        if (!seed.error.empty()) {
            return UsageError{"argument for --shuffle-seed must be a number (error: " + std::string(seed.error) + ")"};
        }
        options.shuffle_seed = seed.value;
    } else if (unstable) {
        auto seed = env::read_shuffle_seed(env);
        if (!seed) return std::move(seed).error();
        options.shuffle_seed = *seed;
    }

    options.list = found.has(Opt::List);
    options.exact = found.has(Opt::Exact);
    options.skip = found.skip;
    options.exclude_should_panic = found.has(Opt::ExcludeShouldPanic);
    options.run_benchmarks = found.has(Opt::Bench);
    // Tests are off only when --bench is given without --test; with both, both kinds run.
    options.run_tests = !found.has(Opt::Bench) || found.has(Opt::Test);
    options.fail_fast = found.has(Opt::FailFast);
    options.force_in_process = found.has(Opt::ForceRunInProcess);
    if (found.has(Opt::Logfile)) options.log_file = found.value_of(Opt::Logfile);

    if (found.has(Opt::IncludeIgnored) && found.has(Opt::Ignored)) {
        return UsageError{"the options --include-ignored and --ignored are mutually exclusive"};
    }
    if (found.has(Opt::IncludeIgnored)) options.ignored_handling = IgnoredHandling::Include;
    if (found.has(Opt::Ignored)) options.ignored_handling = IgnoredHandling::Only;

    options.filters = found.filters;

    if (found.has(Opt::NoCapture) || found.has(Opt::Nocapture)) {
        options.no_capture = true;
    } else {
        // Read when neither spelling is given, so KIVO_TEST_NOCAPTURE=0 cannot undo --no-capture.
        options.no_capture = env::read_nocapture(env);
    }

    if (found.has(Opt::TestThreads)) {
        const ParsedNumber count =
            parse_decimal(found.value_of(Opt::TestThreads), std::numeric_limits<std::size_t>::max());
        if (!count.error.empty()) {
            return UsageError{"argument for --test-threads must be a number > 0 (error: " + std::string(count.error) +
                              ")"};
        }
        if (count.value == 0) return UsageError{"argument for --test-threads must not be 0"};
        // parse_decimal was given the largest std::size_t as its limit, so the cast cannot cut the
        // number. Without the option worker_count stays empty.
        options.worker_count = static_cast<std::size_t>(count.value);
    }

    if (found.has(Opt::Color)) {
        const std::string& color = found.value_of(Opt::Color);
        if (color == "auto") {
            options.color = ColorChoice::Auto;
        } else if (color == "always") {
            options.color = ColorChoice::Always;
        } else if (color == "never") {
            options.color = ColorChoice::Never;
        } else {
            return UsageError{"argument for --color must be auto, always, or never (was " + color + ")"};
        }
    }

    // --format is looked at first, so it wins over --quiet wherever the two stand on the command
    // line.
    if (found.has(Opt::Format)) {
        const std::string& format = found.value_of(Opt::Format);
        if (format == "pretty") {
            options.format = ReportFormat::Pretty;
        } else if (format == "terse") {
            options.format = ReportFormat::Terse;
        } else if (format == "json" || format == "junit") {
            // This gate is checked after the color, so --format json --color x without -Z
            // complains about the color.
            if (!unstable) return UsageError{gated_message("format", format)};
            options.format = format == "json" ? ReportFormat::Json : ReportFormat::Junit;
        } else {
            return UsageError{"argument for --format must be pretty, terse, json or junit (was " + format + ")"};
        }
    } else if (found.has(Opt::Quiet)) {
        options.format = ReportFormat::Terse;
    }

    options.show_output = found.has(Opt::ShowOutput);
    return options;
}

}  // namespace

// ---------------------------------------------------------------------------

ParsedOptions parse_options(std::span<const std::string> args, const EnvLookup& env) {
    const std::string_view program = args.empty() ? std::string_view("...") : std::string_view(args.front());
    Occurrences found;
    // subspan(1) needs at least one element. With no arguments `found` stays empty, and validate
    // still applies the settings.
    if (!args.empty()) {
        auto read = cli::read_arguments(args.subspan(1));
        if (!read) return {UsageError{std::move(read).error().message}};
        found = std::move(read).value();
    }
    if (found.has(Opt::Help)) return {HelpRequested{cli::help_text(program)}};

    auto validated = validate(found, env);
    ParsedOptions parsed;
    if (auto* options = std::get_if<RunOptions>(&validated)) {
        // Taken before the move below gives the options away. In the other two branches the flag
        // keeps its default, false.
        parsed.warn_logfile_deprecated = options->log_file.has_value();
        parsed.outcome = std::move(*options);
    } else if (auto* usage = std::get_if<UsageError>(&validated)) {
        parsed.outcome = std::move(*usage);
    } else {
        parsed.outcome = std::get<Diagnostic>(std::move(validated));
    }
    return parsed;
}

}  // namespace runner
