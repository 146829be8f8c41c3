#include "runner/run/options.hpp"

#include <array>
#include <limits>
#include <utility>

#include "runner/text/decimal.hpp"

namespace runner {

namespace {

// ---------------------------------------------------------------------------
// The option table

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
    Unstable,
    ReportTime,
    EnsureTime,
    Shuffle,
    ShuffleSeed,
    Nocapture,  // deprecated spelling, accepted but not listed
    Count,
};

constexpr std::size_t option_count = static_cast<std::size_t>(Opt::Count);

struct OptionEntry {
    Opt id;
    char letter;                 // '\0': no one-letter form
    std::string_view long_name;  // empty: one-letter form only
    Arity arity;
    std::string_view hint;
    // Pieces separated by line breaks are wrapped separately on the help
    // screen; white space inside a piece is only a word separator.
    std::string_view help;
    bool listed = true;
};

constexpr std::array<OptionEntry, option_count> options_table{{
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

constexpr bool table_in_index_order() {
    for (std::size_t i = 0; i < option_count; ++i) {
        if (static_cast<std::size_t>(options_table[i].id) != i) return false;
    }
    return true;
}
static_assert(table_in_index_order(), "options_table must be indexed by Opt");

constexpr const OptionEntry& entry_of(Opt id) { return options_table[static_cast<std::size_t>(id)]; }

const OptionEntry* find_long(std::string_view name) {
    for (const OptionEntry& entry : options_table) {
        if (!entry.long_name.empty() && entry.long_name == name) return &entry;
    }
    return nullptr;
}

const OptionEntry* find_letter(std::string_view letter) {
    if (letter.size() != 1) return nullptr;
    for (const OptionEntry& entry : options_table) {
        if (entry.letter != '\0' && entry.letter == letter.front()) return &entry;
    }
    return nullptr;
}

// How an option is named in "given more than once": its long name when it
// has one.
std::string display_name(const OptionEntry& entry) {
    return entry.long_name.empty() ? std::string(1, entry.letter) : std::string(entry.long_name);
}

// ---------------------------------------------------------------------------
// The help screen

constexpr std::size_t help_indent = 24;
constexpr std::size_t help_width = 54;

std::string_view trim(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// Packs the words of `piece` greedily into lines of at most help_width
// columns, appending them to `lines`.
void wrap_piece(std::string_view piece, std::vector<std::string>& lines) {
    constexpr std::string_view space = " \t\r\f\v";
    std::string line;
    std::size_t pos = 0;
    while (true) {
        const auto start = piece.find_first_not_of(space, pos);
        if (start == std::string_view::npos) break;
        auto end = piece.find_first_of(space, start);
        if (end == std::string_view::npos) end = piece.size();
        const std::string_view word = piece.substr(start, end - start);
        if (line.empty()) {
            line = word;
        } else if (line.size() + 1 + word.size() <= help_width) {
            line += ' ';
            line += word;
        } else {
            lines.push_back(std::move(line));
            line = word;
        }
        pos = end;
    }
    if (!line.empty()) lines.push_back(std::move(line));
}

void append_option_row(std::string& out, const OptionEntry& entry) {
    std::string row = "    ";
    if (entry.letter != '\0') {
        row += '-';
        row += entry.letter;
        row += entry.long_name.empty() ? " " : ", ";
    } else {
        row += "    ";
    }
    if (!entry.long_name.empty()) {
        row += "--";
        row += entry.long_name;
        row += ' ';
    }
    row += entry.hint;
    if (row.size() < help_indent) {
        row.append(help_indent - row.size(), ' ');
    } else {
        row += '\n';
        row.append(help_indent, ' ');
    }

    std::vector<std::string> lines;
    std::string_view description = trim(entry.help);
    while (true) {
        const auto newline = description.find('\n');
        wrap_piece(description.substr(0, newline), lines);
        if (newline == std::string_view::npos) break;
        description.remove_prefix(newline + 1);
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i != 0) {
            row += '\n';
            row.append(help_indent, ' ');
        }
        row += lines[i];
    }
    out += row;
    out += '\n';
}

constexpr std::string_view long_help =
    "The FILTER string is tested against the name of all tests, and only those\n"
    "tests whose names contain the filter are run. Multiple filter strings may\n"
    "be passed, which will run all tests matching any of the filters.\n"
    "\n"
    "By default, all tests are run in parallel. This can be altered with the\n"
    "--test-threads flag when running tests (set it to 1).\n"
    "\n"
    "By default, the tests are run in alphabetical order. Use --shuffle to run\n"
    "the tests in random order. Pass the generated \"shuffle seed\" to\n"
    "--shuffle-seed to run the tests in the same order again. Note that\n"
    "--shuffle and --shuffle-seed do not affect whether the tests are run in\n"
    "parallel.\n"
    "\n"
    "All tests have their standard output and standard error captured by default.\n"
    "This can be overridden with the --no-capture flag to a value other than \"0\".\n"
    "Logging is not captured by default.\n"
    "\n"
    "Test Attributes:\n"
    "\n"
    "    `TestRecord` - Registers a function as a test to be run. The function\n"
    "                   takes no arguments.\n"
    "    `bench` - Registers a function as a benchmark to be run. The function\n"
    "              takes one argument, the timer that measures it.\n"
    "    `should_panic` - The test passes only if its function fails (a check that\n"
    "                     does not hold, or an exception). An expected text may be\n"
    "                     given, which the failure message must contain:\n"
    "                     `expected_panic_text = \"foo\"`.\n"
    "    `ignore` - The test is skipped in normal test runs. Running with\n"
    "               --ignored or --include-ignored runs it.\n";

std::string help_text(std::string_view program) {
    std::string out = "Usage: ";
    out += program;
    out += " [OPTIONS] [FILTERS...]\n\nOptions:\n";
    for (const OptionEntry& entry : options_table) {
        if (entry.listed) append_option_row(out, entry);
    }
    out += "\n\n";
    out += long_help;
    return out;
}

// ---------------------------------------------------------------------------
// Arguments

// What the argument rules collected: which options occurred and the value of
// each value option.
struct Occurrences {
    std::array<bool, option_count> seen{};
    std::array<std::string, option_count> value{};
    std::vector<std::string> skip;
    std::vector<std::string> filters;

    bool has(Opt id) const { return seen[static_cast<std::size_t>(id)]; }
    const std::string& value_of(Opt id) const { return value[static_cast<std::size_t>(id)]; }
};

// The length of the UTF-8 sequence that starts at `text[0]`, so that a
// non-ASCII letter in an option group is named whole in the error message.
std::size_t letter_length(std::string_view text) {
    std::size_t length = 1;
    while (length < text.size() && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) ++length;
    return length;
}

class ArgumentReader {
public:
    explicit ArgumentReader(std::span<const std::string> args) : args_(args) {}

    // Applies the argument rules; returns the first violation's message.
    std::optional<std::string> read(Occurrences& found) {
        bool options_ended = false;
        for (next_ = 0; next_ < args_.size();) {
            const std::string& arg = args_[next_++];
            if (options_ended || arg.size() < 2 || arg.front() != '-') {
                found.filters.push_back(arg);
            } else if (arg == "--") {
                options_ended = true;
            } else if (arg[1] == '-') {
                if (auto error = read_long(std::string_view(arg).substr(2), found)) return error;
            } else {
                if (auto error = read_group(std::string_view(arg).substr(1), found)) return error;
            }
        }
        return std::nullopt;
    }

private:
    std::optional<std::string> read_long(std::string_view body, Occurrences& found) {
        const auto equals = body.find('=');
        const std::string_view name = body.substr(0, equals);
        std::optional<std::string_view> attached;
        if (equals != std::string_view::npos) attached = body.substr(equals + 1);
        // "--h" is "-h": a one-character name denotes the letter option.
        const OptionEntry* entry = name.size() == 1 ? find_letter(name) : find_long(name);
        if (entry == nullptr) return "Unrecognized option: '" + std::string(name) + "'";
        return take(*entry, name, attached, found);
    }

    std::optional<std::string> read_group(std::string_view letters, Occurrences& found) {
        while (!letters.empty()) {
            const std::string_view letter = letters.substr(0, letter_length(letters));
            letters.remove_prefix(letter.size());
            const OptionEntry* entry = find_letter(letter);
            if (entry == nullptr) return "Unrecognized option: '" + std::string(letter) + "'";
            if (entry->arity != Arity::Flag && !letters.empty()) {
                // "-Zunstable-options": the rest of the group is the value.
                return take(*entry, letter, letters, found);
            }
            if (auto error = take(*entry, letter, std::nullopt, found)) return error;
        }
        return std::nullopt;
    }

    // Records one occurrence of `entry`, looked up as `name`.
    std::optional<std::string> take(const OptionEntry& entry, std::string_view name,
                                    std::optional<std::string_view> attached, Occurrences& found) {
        std::string value;
        if (entry.arity == Arity::Flag) {
            if (attached) return "Option '" + std::string(name) + "' does not take an argument";
        } else if (attached) {
            value = *attached;
        } else if (next_ < args_.size()) {
            // Taken even when it looks like an option: "--test-threads --exact".
            value = args_[next_++];
        } else {
            return "Argument to option '" + std::string(name) + "' missing";
        }

        const auto index = static_cast<std::size_t>(entry.id);
        if (entry.arity == Arity::Repeatable) {
            found.skip.push_back(std::move(value));
        } else if (found.seen[index]) {
            return "Option '" + display_name(entry) + "' given more than once";
        } else {
            found.value[index] = std::move(value);
        }
        found.seen[index] = true;
        return std::nullopt;
    }

    std::span<const std::string> args_;
    std::size_t next_ = 0;
};

std::string gated_message(std::string_view what, std::string_view name) {
    return "The \"" + std::string(name) + "\" " + std::string(what) +
           " is only accepted with -Z unstable-options on a development build";
}

// Validation of the collected arguments, in the fixed order that decides
// which message a command line with several faults gets.
std::variant<RunOptions, UsageError, FatalSetting> validate(const Occurrences& found, const EnvLookup& env) {
    bool unstable = false;
    if (found.has(Opt::Unstable)) {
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
        for (const Opt gated : {Opt::ForceRunInProcess, Opt::ExcludeShouldPanic, Opt::FailFast, Opt::ReportTime,
                                Opt::EnsureTime}) {
            if (found.has(gated)) return UsageError{gated_message("flag", entry_of(gated).long_name)};
        }
    }

    RunOptions options;

    if (found.has(Opt::ReportTime) || found.has(Opt::EnsureTime)) {
        TimeOptions time;
        time.enforce = found.has(Opt::EnsureTime);
        if (auto fatal = env::read_time_limits(env, env::time_unit, time.unit)) return *fatal;
        if (auto fatal = env::read_time_limits(env, env::time_integration, time.integration)) return *fatal;
        if (auto fatal = env::read_time_limits(env, env::time_doc, time.doc)) return *fatal;
        options.time_options = time;
    }

    if (found.has(Opt::Shuffle)) {
        if (!unstable) return UsageError{gated_message("flag", "shuffle")};
        options.shuffle = true;
    } else if (unstable) {
        options.shuffle = env::read_shuffle(env);
    }

    constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
    if (found.has(Opt::ShuffleSeed)) {
        if (!unstable) return UsageError{gated_message("option", "shuffle-seed")};
        const ParsedNumber seed = parse_decimal(found.value_of(Opt::ShuffleSeed), u64_max);
        if (!seed.error.empty()) {
            return UsageError{"argument for --shuffle-seed must be a number (error: " + std::string(seed.error) + ")"};
        }
        options.shuffle_seed = seed.value;
    } else if (unstable) {
        auto seed = env::read_shuffle_seed(env);
        if (auto* fatal = std::get_if<FatalSetting>(&seed)) return std::move(*fatal);
        options.shuffle_seed = std::get<std::optional<std::uint64_t>>(seed);
    }

    options.list = found.has(Opt::List);
    options.exact = found.has(Opt::Exact);
    options.skip = found.skip;
    options.exclude_should_panic = found.has(Opt::ExcludeShouldPanic);
    options.run_benchmarks = found.has(Opt::Bench);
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

    if (found.has(Opt::Format)) {
        const std::string& format = found.value_of(Opt::Format);
        if (format == "pretty") {
            options.format = ReportFormat::Pretty;
        } else if (format == "terse") {
            options.format = ReportFormat::Terse;
        } else if (format == "json" || format == "junit") {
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
    if (!args.empty()) {
        if (auto error = ArgumentReader(args.subspan(1)).read(found)) return {UsageError{std::move(*error)}};
    }
    if (found.has(Opt::Help)) return {HelpRequested{help_text(program)}};

    auto validated = validate(found, env);
    ParsedOptions parsed;
    if (auto* options = std::get_if<RunOptions>(&validated)) {
        parsed.warn_logfile_deprecated = options->log_file.has_value();
        parsed.outcome = std::move(*options);
    } else if (auto* usage = std::get_if<UsageError>(&validated)) {
        parsed.outcome = std::move(*usage);
    } else {
        parsed.outcome = std::get<FatalSetting>(std::move(validated));
    }
    return parsed;
}

}  // namespace runner
