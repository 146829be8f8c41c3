/*
 * Holds the one table that describes the command-line options, built at compile time, and the
 * lookups into it. Opt gives an option its position, options_table has the entry at that position,
 * and a static_assert stops the build when the two orders differ. find_long and find_letter lead
 * from text to an entry, entry_of from an id to its entry. The entries are constants with static
 * lifetime, so pointers and references to them stay valid for the whole run.
 */
#pragma once

// The run's command-line options, one entry each: names, arity, whether the
// help screen lists it and its help text. Read by the argument reader, the
// help screen and the validation (options.cpp).

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "runner/core/settings.hpp"

namespace runner::cli {

// Flag takes no value, Value takes one, and Repeatable takes one each time it is given; --skip is
// the one Repeatable entry.
enum class Arity { Flag, Value, Repeatable };

// One entry per option, in help-screen order; `Opt` indexes the table.
enum class Opt : std::size_t {
    IncludeIgnored,
    Ignored,
    ForceRunInProcess,
    ExcludeShouldPanic,
    Test,
    Bench,
    List,
    FailFast,
    Help,
    Logfile,
    NoCapture,
    TestThreads,
    Skip,
    Quiet,
    Exact,
    Color,
    Format,
    ShowOutput,
    // Has a letter and no long name, so find_long cannot return it and display_name falls back to
    // "Z".
    Unstable,
    ReportTime,
    EnsureTime,
    Shuffle,
    ShuffleSeed,
    Nocapture,  // deprecated spelling, accepted but not listed
    // Not an option. It must stay last, since its value is the number of options before it, now
    // 24, and so the size of the table.
    Count,
};

inline constexpr std::size_t option_count = static_cast<std::size_t>(Opt::Count);

struct OptionEntry {
    Opt id;
    char letter;                 // '\0': no one-letter form
    std::string_view long_name;  // empty: one-letter form only
    Arity arity;
    // What the help screen shows after the option's name, as in "--logfile PATH"; empty for flags.
    std::string_view hint;
    // Pieces separated by line breaks are wrapped separately on the help
    // screen; white space inside a piece is only a word separator.
    std::string_view help;
    // False keeps an accepted option off the help screen, as for nocapture, the last entry.
    bool listed = true;
};

// A new option needs an enumerator in Opt and an entry at the same position here. A blank line in
// a help text ends a piece but leaves no empty row on the screen.
inline constexpr std::array<OptionEntry, option_count> options_table{{
    {Opt::IncludeIgnored, '\0', "include-ignored", Arity::Flag, "", "Run ignored and not ignored tests"},
    {Opt::Ignored, '\0', "ignored", Arity::Flag, "", "Run only ignored tests"},
    {Opt::ForceRunInProcess, '\0', "force-run-in-process", Arity::Flag, "",
     "Forces tests to run in-process when the program is built to abort on a panic"},
    {Opt::ExcludeShouldPanic, '\0', "exclude-should-panic", Arity::Flag, "",
     "Excludes tests that are marked as expected to panic"},
    {Opt::Test, '\0', "test", Arity::Flag, "", "Run tests and not benchmarks"},
    {Opt::Bench, '\0', "bench", Arity::Flag, "", "Run benchmarks instead of tests"},
    {Opt::List, '\0', "list", Arity::Flag, "", "List all tests and benchmarks"},
    {Opt::FailFast, '\0', "fail-fast", Arity::Flag, "", "Don't start new tests after the first failure"},
    {Opt::Help, 'h', "help", Arity::Flag, "", "Display this message"},
    {Opt::Logfile, '\0', "logfile", Arity::Value, "PATH", "Write logs to the specified file (deprecated)"},
    {Opt::NoCapture, '\0', "no-capture", Arity::Flag, "",
     "don't capture stdout/stderr of each task, allow printing directly"},
    {Opt::TestThreads, '\0', "test-threads", Arity::Value, "n_threads",
     "Number of threads used for running tests in parallel"},
    {Opt::Skip, '\0', "skip", Arity::Repeatable, "FILTER",
     "Skip tests whose names contain FILTER (this flag can be used multiple times)"},
    {Opt::Quiet, 'q', "quiet", Arity::Flag, "",
     "Display one character per test instead of one line. Alias to --format=terse"},
    {Opt::Exact, '\0', "exact", Arity::Flag, "", "Exactly match filters rather than by substring"},
    {Opt::Color, '\0', "color", Arity::Value, "auto|always|never",
     "Configure coloring of output:\n"
     "auto   = colorize if stdout is a tty and tests are run on serially (default);\n"
     "always = always colorize output;\n"
     "never  = never colorize output;\n"},
    {Opt::Format, '\0', "format", Arity::Value, "pretty|terse|json|junit",
     "Configure formatting of output:\n"
     "pretty = Print verbose output;\n"
     "terse  = Display one character per test;\n"
     "json   = Output a json document;\n"
     "junit  = Output a JUnit document"},
    {Opt::ShowOutput, '\0', "show-output", Arity::Flag, "", "Show captured stdout of successful tests"},
    {Opt::Unstable, 'Z', "", Arity::Value, "unstable-options",
     "Enable the flags that only development builds accept:\n"
     "unstable-options = Allow use of experimental features"},
    {Opt::ReportTime, '\0', "report-time", Arity::Flag, "",
     "Show execution time of each test.\n"
     "\n"
     "Threshold values for colorized output can be configured via `KIVO_TEST_TIME_UNIT`, "
     "`KIVO_TEST_TIME_INTEGRATION` and `KIVO_TEST_TIME_DOCTEST` environment variables.\n"
     "\n"
     "Expected format of environment variable is `VARIABLE=WARN_TIME,CRITICAL_TIME`.\n"
     "Durations must be specified in milliseconds, e.g. `500,2000` means that the warn time\n"
     "is 0.5 seconds, and the critical time is 2 seconds.\n"
     "\n"
     "Not available for --format=terse"},
    {Opt::EnsureTime, '\0', "ensure-time", Arity::Flag, "",
     "Treat excess of the test execution time limit as error.\n"
     "\n"
     "Threshold values for this option can be configured via `KIVO_TEST_TIME_UNIT`, "
     "`KIVO_TEST_TIME_INTEGRATION` and `KIVO_TEST_TIME_DOCTEST` environment variables.\n"
     "\n"
     "Expected format of environment variable is `VARIABLE=WARN_TIME,CRITICAL_TIME`.\n"
     "\n"
     "`CRITICAL_TIME` here means the limit that should not be exceeded by test."},
    {Opt::Shuffle, '\0', "shuffle", Arity::Flag, "", "Run tests in random order"},
    {Opt::ShuffleSeed, '\0', "shuffle-seed", Arity::Value, "SEED",
     "Run tests in random order; seed the random number generator with SEED"},
    {Opt::Nocapture, '\0', "nocapture", Arity::Flag, "", "Deprecated, use `--no-capture`", false},
}};

// The help texts name the time-limit settings literally; keep them in step.
static_assert(env::time_unit == "KIVO_TEST_TIME_UNIT" && env::time_integration == "KIVO_TEST_TIME_INTEGRATION" &&
              env::time_doc == "KIVO_TEST_TIME_DOCTEST");

// A missing entry is no error by itself, because std::array fills the rest with value-initialized
// entries, whose id is 0. Were the last one left out, index 23 would hold id 0 and the result
// would be false.
consteval bool table_in_index_order() {
    for (std::size_t i = 0; i < option_count; ++i) {
        if (static_cast<std::size_t>(options_table[i].id) != i) return false;
    }
    return true;
}
static_assert(table_in_index_order(), "options_table must be indexed by Opt");

// Indexes without a search, which is right because of the assertion above. Opt::Count is not a
// valid argument: it is one past the last entry.
constexpr const OptionEntry& entry_of(Opt id) { return options_table[static_cast<std::size_t>(id)]; }

// The whole name must match, case included, so "exa" does not find exact. The check for an empty
// long name matters for "--=1", whose name is empty: without it the letter-only Z entry would
// match.
inline const OptionEntry* find_long(std::string_view name) {
    for (const OptionEntry& entry : options_table) {
        if (!entry.long_name.empty() && entry.long_name == name) return &entry;
    }
    return nullptr;
}

inline const OptionEntry* find_letter(std::string_view letter) {
    // A character outside ASCII takes several bytes in UTF-8 and is turned away here instead of
    // being matched by its first byte.
    if (letter.size() != 1) return nullptr;
    for (const OptionEntry& entry : options_table) {
        // '\0' marks an entry without a letter, so a NUL byte in the argument must not match it.
        if (entry.letter != '\0' && entry.letter == letter.front()) return &entry;
    }
    return nullptr;
}

// How an option is named in "given more than once": its long name when it
// has one.
inline std::string display_name(const OptionEntry& entry) {
    return entry.long_name.empty() ? std::string(1, entry.letter) : std::string(entry.long_name);
}

}  // namespace runner::cli
