/*
 * Checks command-line parsing and the readers of the environment settings, mostly from tables of
 * cases. The parsing tests send a row's arguments and a made-up environment through parse and
 * lookup into parse_options, then compare the outcome with a whole RunOptions value, an exact
 * message or the full help screen. Later tests call the env readers directly with the same
 * map-backed lookup and check the time limits per kind of test. Rows with several faults fix the
 * order of the checks, so a changed order in validate shows up here as a different message.
 */
#include "runner/run/options.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "runner/text/utf8.hpp"

namespace runner {

// Readable failure output for the tables below.
void PrintTo(const RunOptions& o, std::ostream* os) {
    *os << "{list=" << o.list << " filters=[";
    // Each text is put in quotes so that an empty filter still shows, as "", and one filter with a
    // space can be told from two.
    for (const auto& f : o.filters) *os << '"' << f << "\" ";
    *os << "] exact=" << o.exact << " skip=[";
    for (const auto& s : o.skip) *os << '"' << s << "\" ";
    *os << "] ignored=" << static_cast<int>(o.ignored_handling) << " exclude_should_panic=" << o.exclude_should_panic
        << " run_tests=" << o.run_tests << " run_benchmarks=" << o.run_benchmarks << " fail_fast=" << o.fail_fast
        << " force_in_process=" << o.force_in_process << " no_capture=" << o.no_capture
        << " show_output=" << o.show_output << " workers=" << (o.worker_count ? std::to_string(*o.worker_count) : "-")
        << " color=" << static_cast<int>(o.color) << " format=" << static_cast<int>(o.format)
        << " shuffle=" << o.shuffle << " seed=" << (o.shuffle_seed ? std::to_string(*o.shuffle_seed) : "-")
        << " log_file=" << o.log_file.value_or("-") << " time=";
    // Limits are printed as bare counts, warn before critical; a lone "-" stands for no time
    // options.
    if (o.time_options) {
        const TimeOptions& t = *o.time_options;
        *os << "{enforce=" << t.enforce << " unit=" << t.unit.warn.count() << ',' << t.unit.critical.count()
            << " integration=" << t.integration.warn.count() << ',' << t.integration.critical.count()
            << " doc=" << t.doc.warn.count() << ',' << t.doc.critical.count() << '}';
    } else {
        *os << '-';
    }
    *os << '}';
}

namespace {

using std::chrono::milliseconds;
using Env = std::map<std::string, std::string>;

// Serves settings from a map the way process_env serves the real
// environment: a value that is not UTF-8 reads as absent.
EnvLookup lookup(const Env& env) {
    // The lambda keeps its own copy of the map, so a lookup made from a temporary, such as
    // lookup({}), can still be called after that map is gone.
    return [env](std::string_view name) -> std::optional<std::string> {
        const auto it = env.find(std::string(name));
        // An empty value is found and returned as an empty text, which is not the same as a
        // missing one: several settings below count as turned on when they are set to nothing.
        if (it == env.end() || !is_well_formed_utf8(it->second)) return std::nullopt;
        return it->second;
    };
}

// Calls parse_options as a process would, with a program name put before `args`. The name also
// stands in the usage line of expected_help, so the two must change together.
ParsedOptions parse(const std::vector<std::string>& args, const Env& env = {}) {
    std::vector<std::string> full{"live_tests"};
    full.insert(full.end(), args.begin(), args.end());
    return parse_options(full, lookup(env));
}

// Names a case in failure output. The brackets show where each argument ends, so "-" followed by
// an empty argument reads "[-][]".
std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& arg : args) out += "[" + arg + "]";
    return out;
}

// Opens the gate for the options that need -Z. The value does not matter as long as it is UTF-8:
// rows below open the gate with "" and with "0" as well.
const Env gate{{"KIVO_TEST_ALLOW_UNSTABLE", "1"}};
const std::string not_utf8 = "\xC0\xAF";  // overlong "/"

// Adds the gate's setting to those of a row. insert leaves a key that is present alone, so a row
// that set KIVO_TEST_ALLOW_UNSTABLE itself would keep its own value.
Env with_gate(Env env) {
    env.insert(gate.begin(), gate.end());
    return env;
}

// Builds an expected value from the defaults of RunOptions, so a row states just the fields that
// differ. Called without an argument, `change` is an empty std::function, which would throw if it
// were called; the check is for that.
RunOptions options(const std::function<void(RunOptions&)>& change = {}) {
    RunOptions o;
    if (change) change(o);
    return o;
}

// One accepted command line: the arguments after the program name, the settings in force and the
// complete value they must give.
struct AcceptedCase {
    std::vector<std::string> args;
    Env env;
    RunOptions expected;
};

// Each row must give a RunOptions value equal to `expected` as a whole, so an option that also
// changes a field it has nothing to do with fails too.
TEST(OptionsParse, AcceptedCommandLines) {
    // What --report-time gives when none of the time settings is present; its `enforce` is false.
    const TimeOptions default_time;
    const std::vector<AcceptedCase> cases = {
        {{}, {}, options()},
        {{"golden", "pick"}, {}, options([](RunOptions& o) {
             o.filters = {"golden", "pick"};
         })},
        // "-" and the empty text are filters, not options.
        {{"-", ""}, {}, options([](RunOptions& o) {
             o.filters = {"-", ""};
         })},
        // "--" is dropped and ends option processing.
        {{"--", "--list", "-q", "--"}, {}, options([](RunOptions& o) {
             // The first "--" is gone and the last one stays, because after the first each
             // argument is a filter, whatever it looks like.
             o.filters = {"--list", "-q", "--"};
         })},
        {{"a", "--exact", "b"}, {}, options([](RunOptions& o) {
             // Options and filters may be mixed: "b" is still a filter after --exact.
             o.filters = {"a", "b"};
             o.exact = true;
         })},
        {{"--skip", "a", "--skip=b", "--skip", "a"}, {}, options([](RunOptions& o) {
             // Order and repeats are kept, so "a" is in the list twice, and "--skip a" and
             // "--skip=b" end up in the same list.
             o.skip = {"a", "b", "a"};
         })},
        // A value is taken even when it looks like an option.
        {{"--skip", "-x", "--logfile", "--list"}, {}, options([](RunOptions& o) {
             // "-x" is not a known option, yet there is no error, since it is the argument that
             // --skip needs. In the same way --list becomes the name of the log file, and `list`
             // stays false.
             o.skip = {"-x"};
             o.log_file = "--list";
         })},
        {{"--skip="}, {}, options([](RunOptions& o) { o.skip = {""}; })},
        {{"--list"}, {}, options([](RunOptions& o) { o.list = true; })},
        {{"--test-threads=+4"}, {}, options([](RunOptions& o) { o.worker_count = 4; })},
        {{"--test-threads", "0001"}, {}, options([](RunOptions& o) { o.worker_count = 1; })},
        {{"--test-threads", "18446744073709551615"}, {}, options([](RunOptions& o) {
             // 18446744073709551615 is 2^64 - 1, the largest std::size_t where that type has 64
             // bits, and is still accepted. The number one above it is a row of UsageErrors.
             o.worker_count = std::numeric_limits<std::size_t>::max();
         })},
        {{"-q"}, {}, options([](RunOptions& o) { o.format = ReportFormat::Terse; })},
        {{"--quiet"}, {}, options([](RunOptions& o) { o.format = ReportFormat::Terse; })},
        // An explicit --format wins over -q, whichever comes first.
        {{"-q", "--format", "pretty"}, {}, options()},
        {{"--format=pretty", "--quiet"}, {}, options()},
        {{"--format=terse"}, {}, options([](RunOptions& o) { o.format = ReportFormat::Terse; })},
        {{"--color=never"}, {}, options([](RunOptions& o) { o.color = ColorChoice::Never; })},
        {{"--color", "always"}, {}, options([](RunOptions& o) { o.color = ColorChoice::Always; })},
        {{"--color", "auto"}, {}, options()},
        {{"--include-ignored"}, {}, options([](RunOptions& o) { o.ignored_handling = IgnoredHandling::Include; })},
        {{"--ignored"}, {}, options([](RunOptions& o) { o.ignored_handling = IgnoredHandling::Only; })},
        {{"--bench"}, {}, options([](RunOptions& o) {
             // --bench alone turns tests off. The next row shows that --test brings them back, and
             // the one after it that --test by itself changes nothing.
             o.run_benchmarks = true;
             o.run_tests = false;
         })},
        {{"--test", "--bench"}, {}, options([](RunOptions& o) { o.run_benchmarks = true; })},
        {{"--test"}, {}, options()},
        {{"--show-output"}, {}, options([](RunOptions& o) { o.show_output = true; })},
        // The two spellings are separate options, so both together are fine.
        {{"--nocapture", "--no-capture"}, {}, options([](RunOptions& o) { o.no_capture = true; })},
        {{"--nocapture"}, {{"KIVO_TEST_NOCAPTURE", "0"}}, options([](RunOptions& o) { o.no_capture = true; })},
        // The capture setting: "0" keeps capture on, anything else (even
        // empty) turns it off; a value that is not UTF-8 counts as absent.
        {{}, {{"KIVO_TEST_NOCAPTURE", "0"}}, options()},
        {{}, {{"KIVO_TEST_NOCAPTURE", ""}}, options([](RunOptions& o) { o.no_capture = true; })},
        {{}, {{"KIVO_TEST_NOCAPTURE", "1"}}, options([](RunOptions& o) { o.no_capture = true; })},
        {{}, {{"KIVO_TEST_NOCAPTURE", not_utf8}}, options()},
        {{"--logfile", "out.log"}, {}, options([](RunOptions& o) { o.log_file = "out.log"; })},
        // The gate: -Z in every spelling, and any UTF-8 value of the setting.
        {{"-Z", "unstable-options", "--fail-fast"}, gate, options([](RunOptions& o) { o.fail_fast = true; })},
        {{"-Zunstable-options", "--fail-fast"}, {{"KIVO_TEST_ALLOW_UNSTABLE", ""}}, options([](RunOptions& o) {
             // An empty value opens the gate, and so does "0" in the next row: what counts is that
             // the setting is there, not what it says. The capture setting differs, as its "0"
             // means off.
             o.fail_fast = true;
         })},
        {{"--Z=unstable-options", "--fail-fast"}, {{"KIVO_TEST_ALLOW_UNSTABLE", "0"}}, options([](RunOptions& o) {
             o.fail_fast = true;
         })},
        {{"-qZunstable-options", "--force-run-in-process", "--exclude-should-panic"}, gate, options([](RunOptions& o) {
             // In a group of letters, q takes no value, so the next letter is read as an option
             // too. Z does take one, so the rest of the argument, "unstable-options", becomes its
             // value.
             o.format = ReportFormat::Terse;
             o.force_in_process = true;
             o.exclude_should_panic = true;
         })},
        {{"-Zunstable-options", "--format", "json"}, gate, options([](RunOptions& o) {
             o.format = ReportFormat::Json;
         })},
        {{"-Zunstable-options", "--format=junit", "-q"}, gate, options([](RunOptions& o) {
             // By itself -q would give Terse; the explicit format wins although -q comes last.
             o.format = ReportFormat::Junit;
         })},
        // Shuffle: the flag, or the setting when the gate is open.
        {{"-Zunstable-options", "--shuffle"}, gate, options([](RunOptions& o) { o.shuffle = true; })},
        {{"-Zunstable-options"}, with_gate({{"KIVO_TEST_SHUFFLE", ""}}), options([](RunOptions& o) {
             // An empty setting turns shuffling on, while "0" in the next row does not. The row
             // after that has "1" but no -Z and gets the defaults, since validate does not read
             // the setting then.
             o.shuffle = true;
         })},
        {{"-Zunstable-options"}, with_gate({{"KIVO_TEST_SHUFFLE", "0"}}), options()},
        {{}, {{"KIVO_TEST_SHUFFLE", "1"}}, options()},
        // The seed: the option, else the setting when the gate is open. A
        // setting that is not read cannot be fatal.
        {{"-Zunstable-options", "--shuffle-seed", "+42"},
         with_gate({{"KIVO_TEST_SHUFFLE_SEED", "x"}}),
         options([](RunOptions& o) { o.shuffle_seed = 42; })},
        {{"-Zunstable-options", "--shuffle-seed=18446744073709551615"}, gate, options([](RunOptions& o) {
             // The largest 64-bit seed is accepted. A seed leaves `shuffle` as it is, so the field
             // stays false in this row and in those around it.
             o.shuffle_seed = std::numeric_limits<std::uint64_t>::max();
         })},
        {{"-Zunstable-options"}, with_gate({{"KIVO_TEST_SHUFFLE_SEED", "7"}}), options([](RunOptions& o) {
             // The setting supplies the seed because --shuffle-seed is not given. In the first row
             // of this group the option is given, so the setting's "x", which would be fatal, is
             // not read.
             o.shuffle_seed = 7;
         })},
        {{"-Zunstable-options"}, with_gate({{"KIVO_TEST_SHUFFLE_SEED", not_utf8}}), options()},
        {{}, {{"KIVO_TEST_SHUFFLE_SEED", "x"}}, options()},
        // Time options, with the settings read only when they are created.
        {{"-Zunstable-options", "--report-time"}, gate, options([&](RunOptions& o) { o.time_options = default_time; })},
        {{"-Zunstable-options", "--ensure-time", "--report-time"},
         with_gate({{"KIVO_TEST_TIME_UNIT", "100,100"},
                    {"KIVO_TEST_TIME_INTEGRATION", "+1,2"},
                    {"KIVO_TEST_TIME_DOCTEST", "0,18446744073709551615"}}),
         options([](RunOptions& o) {
             // --ensure-time is what sets `enforce`; with --report-time beside it there is still
             // one TimeOptions value. Equal limits, 100 and 100, are allowed, and a plus sign is
             // accepted, so "+1,2" gives 1 and 2.
             TimeOptions t;
             t.enforce = true;
             t.unit = {milliseconds(100), milliseconds(100)};
             t.integration = {milliseconds(1), milliseconds(2)};
             // Beyond chrono's signed range the limit saturates.
             t.doc = {milliseconds(0), milliseconds::max()};
             o.time_options = t;
         })},
        {{"-Zunstable-options", "--ensure-time"},
         with_gate({{"KIVO_TEST_TIME_INTEGRATION", not_utf8}}),
         options([&](RunOptions& o) {
             // A setting that is not UTF-8 counts as absent, so the integration limits keep their
             // defaults and `enforce` is the one difference.
             o.time_options = default_time;
             o.time_options->enforce = true;
         })},
        {{}, {{"KIVO_TEST_TIME_UNIT", "100,50"}}, options()},
    };
    for (const AcceptedCase& c : cases) {
        // Adds the arguments to each failure in this pass of the loop; the failing line alone
        // would not tell which row it was.
        SCOPED_TRACE(joined(c.args));
        const ParsedOptions parsed = parse(c.args, c.env);
        // Ends the test here, because std::get below would throw for another alternative. The
        // index printed tells what came instead: 1 is the help screen, 2 a usage error, 3 a
        // malformed setting.
        ASSERT_TRUE(std::holds_alternative<RunOptions>(parsed.outcome)) << parsed.outcome.index();
        EXPECT_EQ(std::get<RunOptions>(parsed.outcome), c.expected);
        // The deprecation warning must be asked for exactly in the rows that expect a log file.
        EXPECT_EQ(parsed.warn_logfile_deprecated, c.expected.log_file.has_value());
    }
}

// A command line that must fail with `message`, word for word. UsageErrors and FatalSettings share
// this type; each test says which kind of failure it expects.
struct RejectedCase {
    std::vector<std::string> args;
    Env env;
    std::string message;
};

// Each row must give a UsageError. Rows that contain --help show that faults in the form of the
// arguments come before help; OptionsHelp has the other half, that help comes before the faults
// validate finds.
TEST(OptionsParse, UsageErrors) {
    // The two prefixes open a parenthesis that `empty`, `digit` and `large` close: threads_reason
    // + digit ends in "(error: invalid digit found in string)".
    const std::string threads_reason = "argument for --test-threads must be a number > 0 (error: ";
    const std::string seed_reason = "argument for --shuffle-seed must be a number (error: ";
    const std::string empty = "cannot parse integer from empty string)";
    const std::string digit = "invalid digit found in string)";
    const std::string large = "number too large to fit in target type)";
    // Expected both when the setting is missing and when its value is not UTF-8, which counts as
    // missing.
    const std::string z_refused =
        "the option `Z` is only accepted on development builds (set KIVO_TEST_ALLOW_UNSTABLE to allow it)";
    // Builds the message for the word "flag". The rows for the two formats and for shuffle-seed
    // spell theirs out, because there the word is "format" or "option".
    const auto gated_flag = [](const std::string& name) {
        return "The \"" + name + "\" flag is only accepted with -Z unstable-options on a development build";
    };
    // The last rows pair two faults to fix the order of validate. With --color x --test-threads 0
    // the message is about the threads, although the color comes first on the command line,
    // because the thread count is checked earlier. With --shuffle-seed x and no -Z, the missing
    // gate is reported and "x" is not judged.
    const std::vector<RejectedCase> cases = {
        // Duplicates: both forms of one option count together, and the
        // message names the long form.
        {{"--exact", "--exact"}, {}, "Option 'exact' given more than once"},
        {{"-q", "--quiet"}, {}, "Option 'quiet' given more than once"},
        {{"-qq"}, {}, "Option 'quiet' given more than once"},
        {{"--nocapture", "--nocapture"}, {}, "Option 'nocapture' given more than once"},
        {{"--test-threads", "1", "--test-threads", "1"}, {}, "Option 'test-threads' given more than once"},
        {{"-Zunstable-options", "-Z", "unstable-options"}, gate, "Option 'Z' given more than once"},
        {{"--help", "-h"}, {}, "Option 'help' given more than once"},
        // Unknown names, spelled as they were looked up.
        {{"--help", "--bogus"}, {}, "Unrecognized option: 'bogus'"},
        {{"--exa"}, {}, "Unrecognized option: 'exa'"},
        {{"--Exact"}, {}, "Unrecognized option: 'Exact'"},
        {{"-x"}, {}, "Unrecognized option: 'x'"},
        {{"--x"}, {}, "Unrecognized option: 'x'"},
        {{"-qx"}, {}, "Unrecognized option: 'x'"},
        {{"-\xC3\xA9"}, {}, "Unrecognized option: '\xC3\xA9'"},
        {{"--=1"}, {}, "Unrecognized option: ''"},
        // Values on flags, missing values.
        {{"--Z"}, {}, "Argument to option 'Z' missing"},
        {{"--list=yes"}, {}, "Option 'list' does not take an argument"},
        {{"--list="}, {}, "Option 'list' does not take an argument"},
        {{"--help=1"}, {}, "Option 'help' does not take an argument"},
        {{"--h=1"}, {}, "Option 'h' does not take an argument"},
        {{"--test-threads"}, {}, "Argument to option 'test-threads' missing"},
        {{"--skip"}, {}, "Argument to option 'skip' missing"},
        {{"-Z"}, {}, "Argument to option 'Z' missing"},
        // The argument rules come before help.
        {{"-h", "--test-threads"}, {}, "Argument to option 'test-threads' missing"},
        // Numbers.
        {{"--test-threads", "0"}, {}, "argument for --test-threads must not be 0"},
        {{"--test-threads", "+00"}, {}, "argument for --test-threads must not be 0"},
        {{"--test-threads", "x"}, {}, threads_reason + digit},
        {{"--test-threads", "--exact"}, {}, threads_reason + digit},
        {{"--test-threads="}, {}, threads_reason + empty},
        {{"--test-threads", "+"}, {}, threads_reason + digit},
        {{"--test-threads", "++1"}, {}, threads_reason + digit},
        {{"--test-threads", "-1"}, {}, threads_reason + digit},
        {{"--test-threads", " 1"}, {}, threads_reason + digit},
        {{"--test-threads", "1 "}, {}, threads_reason + digit},
        {{"--test-threads", "18446744073709551616"}, {}, threads_reason + large},
        // Read left to right: the overflow comes before the bad digit.
        {{"--test-threads", "99999999999999999999x"}, {}, threads_reason + large},
        {{"--test-threads", "1x99999999999999999999"}, {}, threads_reason + digit},
        {{"-Zunstable-options", "--shuffle-seed", ""}, gate, seed_reason + empty},
        {{"-Zunstable-options", "--shuffle-seed", "0x10"}, gate, seed_reason + digit},
        {{"-Zunstable-options", "--shuffle-seed", "18446744073709551616"}, gate, seed_reason + large},
        // Choices are exact and lower case.
        {{"--color=Auto"}, {}, "argument for --color must be auto, always, or never (was Auto)"},
        {{"--color", ""}, {}, "argument for --color must be auto, always, or never (was )"},
        {{"--format", "xml"}, {}, "argument for --format must be pretty, terse, json or junit (was xml)"},
        {{"--format", "json"},
         {},
         "The \"json\" format is only accepted with -Z unstable-options on a development build"},
        {{"--format", "junit"},
         {},
         "The \"junit\" format is only accepted with -Z unstable-options on a development build"},
        // The gate: refused without the setting, or with one that is not
        // UTF-8; its value must be exactly unstable-options.
        {{"-Z", "unstable-options", "--format", "json"}, {}, z_refused},
        {{"-Zunstable-options"}, {{"KIVO_TEST_ALLOW_UNSTABLE", not_utf8}}, z_refused},
        {{"-Z", "unstable"}, gate, "Unrecognized option to `Z`"},
        {{"-Z", "Unstable-options"}, gate, "Unrecognized option to `Z`"},
        // Gated flags without the gate, in validation order.
        {{"--fail-fast"}, gate, gated_flag("fail-fast")},
        {{"--shuffle", "--fail-fast"}, {}, gated_flag("fail-fast")},
        {{"--ensure-time", "--exclude-should-panic", "--force-run-in-process"}, {}, gated_flag("force-run-in-process")},
        {{"--ensure-time", "--exclude-should-panic"}, {}, gated_flag("exclude-should-panic")},
        {{"--ensure-time", "--report-time"}, {}, gated_flag("report-time")},
        {{"--ensure-time"}, {}, gated_flag("ensure-time")},
        {{"--shuffle", "--shuffle-seed", "1"}, {}, gated_flag("shuffle")},
        {{"--shuffle-seed", "x", "--test-threads", "0"},
         {},
         "The \"shuffle-seed\" option is only accepted with -Z unstable-options on a development build"},
        // Later steps in order.
        {{"--include-ignored", "--ignored", "--test-threads", "0"},
         {},
         "the options --include-ignored and --ignored are mutually exclusive"},
        {{"--color", "x", "--test-threads", "0"}, {}, "argument for --test-threads must not be 0"},
        {{"--format", "json", "--color", "x"}, {}, "argument for --color must be auto, always, or never (was x)"},
        {{"--logfile", "out.log", "--color", "x"}, {}, "argument for --color must be auto, always, or never (was x)"},
    };
    for (const RejectedCase& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const ParsedOptions parsed = parse(c.args, c.env);
        ASSERT_TRUE(std::holds_alternative<UsageError>(parsed.outcome)) << parsed.outcome.index();
        EXPECT_EQ(std::get<UsageError>(parsed.outcome).message, c.message);
        // A rejected command line must not ask for the deprecation warning, not even in the row
        // that gives --logfile before a bad color.
        EXPECT_FALSE(parsed.warn_logfile_deprecated);
    }
}

// A malformed setting gives a Diagnostic and not a UsageError, at the step of validate that reads
// it. In the last row the seed "-1" is reported although --test-threads 0 is wrong as well, since
// the seed is read first.
TEST(OptionsParse, FatalSettings) {
    // The value follows as it was set, so for an empty setting the message ends right after "but
    // got ".
    const std::string unit_no_comma =
        "Duration variable KIVO_TEST_TIME_UNIT expected to have 2 numbers separated by comma, but got ";
    const std::string not_number = " is expected to be a number, but got ";
    // Expected when the first number is above the second, as in "100,50" and "2,1". Unlike the
    // other messages it does not name the setting.
    const std::string warn_above = "Test execution warn time should be less or equal to the critical time";
    // A short command line that gets the time settings read: without a time option validate leaves
    // them alone, and without -Z it refuses the option.
    const std::vector<std::string> report_time = {"-Zunstable-options", "--report-time"};
    // One row sets DOCTEST to "1", which has no comma, and INTEGRATION to "2,1". The message is
    // about the second, because integration is read before doc and the first fault ends the
    // validation. A number too large for 64 bits, 18446744073709551616, is reported as not being a
    // number.
    const std::vector<RejectedCase> cases = {
        {report_time, with_gate({{"KIVO_TEST_TIME_UNIT", "100,50"}}), warn_above},
        {report_time, with_gate({{"KIVO_TEST_TIME_UNIT", "100"}}), unit_no_comma + "100"},
        {report_time, with_gate({{"KIVO_TEST_TIME_UNIT", ""}}), unit_no_comma},
        // Cut at the first comma: the rest is one part.
        {report_time, with_gate({{"KIVO_TEST_TIME_INTEGRATION", "500,2000,3"}}),
         "Duration value in variable KIVO_TEST_TIME_INTEGRATION" + not_number + "2000,3"},
        {report_time, with_gate({{"KIVO_TEST_TIME_DOCTEST", "x,y"}}),
         "Duration value in variable KIVO_TEST_TIME_DOCTEST" + not_number + "x"},
        {report_time, with_gate({{"KIVO_TEST_TIME_UNIT", ",5"}}),
         "Duration value in variable KIVO_TEST_TIME_UNIT" + not_number},
        {report_time, with_gate({{"KIVO_TEST_TIME_UNIT", "5, 6"}}),
         "Duration value in variable KIVO_TEST_TIME_UNIT" + not_number + " 6"},
        {report_time, with_gate({{"KIVO_TEST_TIME_UNIT", "1,18446744073709551616"}}),
         "Duration value in variable KIVO_TEST_TIME_UNIT" + not_number + "18446744073709551616"},
        // Read in the order unit, integration, doc.
        {report_time, with_gate({{"KIVO_TEST_TIME_DOCTEST", "1"}, {"KIVO_TEST_TIME_INTEGRATION", "2,1"}}), warn_above},
        // Time limits are read before the seed option is looked at.
        {{"-Zunstable-options", "--ensure-time", "--shuffle-seed", "x"},
         with_gate({{"KIVO_TEST_TIME_UNIT", "9"}}),
         unit_no_comma + "9"},
        {{"-Zunstable-options"},
         with_gate({{"KIVO_TEST_SHUFFLE_SEED", "abc"}}),
         "KIVO_TEST_SHUFFLE_SEED is `abc`, should be a number."},
        {{"-Zunstable-options"},
         with_gate({{"KIVO_TEST_SHUFFLE_SEED", ""}}),
         "KIVO_TEST_SHUFFLE_SEED is ``, should be a number."},
        {{"-Zunstable-options", "--test-threads", "0"},
         with_gate({{"KIVO_TEST_SHUFFLE_SEED", "-1"}}),
         "KIVO_TEST_SHUFFLE_SEED is `-1`, should be a number."},
    };
    for (const RejectedCase& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const ParsedOptions parsed = parse(c.args, c.env);
        // Index 2 here would mean that the fault was taken for a usage error, and index 0 that the
        // setting was accepted or not read.
        ASSERT_TRUE(std::holds_alternative<Diagnostic>(parsed.outcome)) << parsed.outcome.index();
        EXPECT_EQ(std::get<Diagnostic>(parsed.outcome).message, c.message);
    }
}

// The whole help screen, written out by hand from the layout rules:
// descriptions start in column 24 and wrap at 54 columns; a row that
// reaches column 24 breaks after its trailing space.
const std::string expected_help =
    "Usage: live_tests [OPTIONS] [FILTERS...]\n"
    "\n"
    "Options:\n"
    "        --include-ignored \n"
    "                        Run ignored and not ignored tests\n"
    "        --ignored       Run only ignored tests\n"
    "        --force-run-in-process \n"
    "                        Forces tests to run in-process when the program is\n"
    "                        built to abort on a panic\n"
    "        --exclude-should-panic \n"
    "                        Excludes tests that are marked as expected to panic\n"
    "        --test          Run tests and not benchmarks\n"
    "        --bench         Run benchmarks instead of tests\n"
    "        --list          List all tests and benchmarks\n"
    "        --fail-fast     Don't start new tests after the first failure\n"
    "    -h, --help          Display this message\n"
    "        --logfile PATH  Write logs to the specified file (deprecated)\n"
    "        --no-capture    don't capture stdout/stderr of each task, allow\n"
    "                        printing directly\n"
    "        --test-threads n_threads\n"
    "                        Number of threads used for running tests in parallel\n"
    "        --skip FILTER   Skip tests whose names contain FILTER (this flag can\n"
    "                        be used multiple times)\n"
    "    -q, --quiet         Display one character per test instead of one line.\n"
    "                        Alias to --format=terse\n"
    "        --exact         Exactly match filters rather than by substring\n"
    "        --color auto|always|never\n"
    "                        Configure coloring of output:\n"
    "                        auto = colorize if stdout is a tty and tests are run\n"
    "                        on serially (default);\n"
    "                        always = always colorize output;\n"
    "                        never = never colorize output;\n"
    "        --format pretty|terse|json|junit\n"
    "                        Configure formatting of output:\n"
    "                        pretty = Print verbose output;\n"
    "                        terse = Display one character per test;\n"
    "                        json = Output a json document;\n"
    "                        junit = Output a JUnit document\n"
    "        --show-output   Show captured stdout of successful tests\n"
    "    -Z unstable-options Enable the flags that only development builds accept:\n"
    "                        unstable-options = Allow use of experimental features\n"
    "        --report-time   Show execution time of each test.\n"
    "                        Threshold values for colorized output can be\n"
    "                        configured via `KIVO_TEST_TIME_UNIT`,\n"
    "                        `KIVO_TEST_TIME_INTEGRATION` and\n"
    "                        `KIVO_TEST_TIME_DOCTEST` environment variables.\n"
    "                        Expected format of environment variable is\n"
    "                        `VARIABLE=WARN_TIME,CRITICAL_TIME`.\n"
    "                        Durations must be specified in milliseconds, e.g.\n"
    "                        `500,2000` means that the warn time\n"
    "                        is 0.5 seconds, and the critical time is 2 seconds.\n"
    "                        Not available for --format=terse\n"
    "        --ensure-time   Treat excess of the test execution time limit as\n"
    "                        error.\n"
    "                        Threshold values for this option can be configured via\n"
    "                        `KIVO_TEST_TIME_UNIT`, `KIVO_TEST_TIME_INTEGRATION`\n"
    "                        and `KIVO_TEST_TIME_DOCTEST` environment variables.\n"
    "                        Expected format of environment variable is\n"
    "                        `VARIABLE=WARN_TIME,CRITICAL_TIME`.\n"
    "                        `CRITICAL_TIME` here means the limit that should not\n"
    "                        be exceeded by test.\n"
    "        --shuffle       Run tests in random order\n"
    "        --shuffle-seed SEED\n"
    "                        Run tests in random order; seed the random number\n"
    "                        generator with SEED\n"
    "\n"
    "\n"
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

// Compares the screen as one text, so a new option, a changed help text or another way of wrapping
// needs an edit of expected_help. With its indent of eight, "--logfile PATH" is 22 columns wide
// and is padded to 24, while "--include-ignored" is 25 wide and sends its description to the next
// row. The nocapture spelling must not appear, as its entry is not listed.
TEST(OptionsHelp, WholeScreen) {
    const ParsedOptions parsed = parse({"--help"});
    ASSERT_TRUE(std::holds_alternative<HelpRequested>(parsed.outcome)) << parsed.outcome.index();
    EXPECT_EQ(std::get<HelpRequested>(parsed.outcome).text, expected_help);
}

// Help wins over the faults that validate would find: an unknown color, zero threads, gated flags
// without -Z, the two ignored options together. Rows with a missing value or an unknown option do
// not belong here, since those faults are reported before help.
TEST(OptionsHelp, ShownWhateverTheOptionValues) {
    const std::vector<std::vector<std::string>> cases = {
        {"-h"},
        {"--h"},
        {"-qh"},
        {"filter", "--help", "--color=purple"},
        {"--test-threads", "0", "-h", "--format", "json", "--fail-fast"},
        {"--include-ignored", "--ignored", "-Z", "bogus", "--help"},
        {"--help", "--logfile", "out.log"},
        {"--shuffle-seed", "x", "--help"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(joined(args));
        // No setting may be read or judged on the way to the help screen.
        const ParsedOptions parsed = parse(args, {{"KIVO_TEST_TIME_UNIT", "x"}, {"KIVO_TEST_SHUFFLE_SEED", "x"}});
        ASSERT_TRUE(std::holds_alternative<HelpRequested>(parsed.outcome)) << parsed.outcome.index();
        EXPECT_EQ(std::get<HelpRequested>(parsed.outcome).text, expected_help);
        // One row gives --logfile as well. The warning belongs to a RunOptions outcome, so the
        // help screen comes without it.
        EXPECT_FALSE(parsed.warn_logfile_deprecated);
    }
}

// The first argument goes into the usage line as it was given, directories included.
TEST(OptionsHelp, ProgramNameInUsageLine) {
    const std::vector<std::string> named{"/opt/bin/suite", "-h"};
    // Calls parse_options directly, because parse would put its own program name first.
    const ParsedOptions parsed = parse_options(named, lookup({}));
    ASSERT_TRUE(std::holds_alternative<HelpRequested>(parsed.outcome));
    // The start of the text is enough here, as WholeScreen compares the rest.
    EXPECT_TRUE(std::get<HelpRequested>(parsed.outcome)
                    .text.starts_with("Usage: /opt/bin/suite [OPTIONS] [FILTERS...]\n\nOptions:\n"));

    // Without even a program name there is nothing to parse: default options.
    const ParsedOptions empty = parse_options({}, lookup({}));
    // An empty argument list is no error. It still goes through validate, here with a lookup that
    // finds nothing, which leaves each field at its default.
    ASSERT_TRUE(std::holds_alternative<RunOptions>(empty.outcome));
    EXPECT_EQ(std::get<RunOptions>(empty.outcome), RunOptions{});
}

// One value of KIVO_TEST_THREADS and what env::read_threads must make of it. `fatal` tells the two
// uses of nullopt apart: a setting that counts as absent, and one that is refused.
struct WorkerCase {
    Env env;
    std::optional<std::size_t> expected;  // nullopt with `fatal` set: fatal
    bool fatal = false;
};

// Tests the reader by itself, because parse_options does not read this setting: worker_count in
// RunOptions comes from --test-threads alone.
TEST(OptionsWorkerCount, Setting) {
    // Zero, an empty text, a negative number, a word and an overflow must share one message here,
    // while the --test-threads option gives zero a message of its own.
    const std::vector<WorkerCase> cases = {
        {{}, std::nullopt},
        {{{"KIVO_TEST_THREADS", not_utf8}}, std::nullopt},
        {{{"KIVO_TEST_THREADS", "3"}}, 3},
        {{{"KIVO_TEST_THREADS", "+3"}}, 3},
        {{{"KIVO_TEST_THREADS", "18446744073709551615"}}, std::numeric_limits<std::size_t>::max()},
        {{{"KIVO_TEST_THREADS", "0"}}, std::nullopt, true},
        {{{"KIVO_TEST_THREADS", ""}}, std::nullopt, true},
        {{{"KIVO_TEST_THREADS", "-2"}}, std::nullopt, true},
        {{{"KIVO_TEST_THREADS", "two"}}, std::nullopt, true},
        {{{"KIVO_TEST_THREADS", "18446744073709551616"}}, std::nullopt, true},
    };
    for (const WorkerCase& c : cases) {
        // No row has more than one setting, so the first entry of the map is the value under test.
        // An empty map has no first entry to read, hence the check.
        const std::string value = c.env.empty() ? "<absent>" : c.env.begin()->second;
        SCOPED_TRACE(value);
        const auto result = env::read_threads(lookup(c.env));
        if (c.fatal) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message, "KIVO_TEST_THREADS is `" + value + "`, should be a positive integer.");
        } else {
            ASSERT_TRUE(result.has_value());
            // The result holds an optional, so an absent setting is a success whose value is
            // nullopt, not an error.
            EXPECT_EQ(*result, c.expected);
        }
    }
}

// The limit is a whole number of seconds. A plus sign and leading zeros are allowed; a fraction
// such as "1.5" or a unit as in "10s" is not.
TEST(OptionsToolTimeout, Setting) {
    using std::chrono::seconds;
    // The cap is 100 * 365 * 24 * 3600 = 3153600000 seconds, a hundred years without leap days.
    // 3153600000 comes back unchanged, 3153599999 is just below the cap and is kept too, and
    // 18446744073709551615 is cut down to the cap.
    const struct {
        Env env;
        std::optional<seconds> expected;
        // Tells a refused value from one that counts as absent, as `expected` is nullopt for both.
        bool fatal = false;
    } cases[] = {
        {{}, std::nullopt},
        {{{"KIVO_TEST_TOOL_TIMEOUT", not_utf8}}, std::nullopt},
        {{{"KIVO_TEST_TOOL_TIMEOUT", "1"}}, seconds(1)},
        {{{"KIVO_TEST_TOOL_TIMEOUT", "+90"}}, seconds(90)},
        // A limit beyond a century is capped there; the largest accepted is
        // the largest 64-bit number.
        {{{"KIVO_TEST_TOOL_TIMEOUT", "18446744073709551615"}}, seconds(std::int64_t{100} * 365 * 24 * 3600)},
        {{{"KIVO_TEST_TOOL_TIMEOUT", "+018446744073709551615"}}, seconds(std::int64_t{100} * 365 * 24 * 3600)},
        {{{"KIVO_TEST_TOOL_TIMEOUT", "3153600000"}}, seconds(std::int64_t{100} * 365 * 24 * 3600)},
        {{{"KIVO_TEST_TOOL_TIMEOUT", "3153599999"}}, seconds(std::int64_t{3153599999})},
        {{{"KIVO_TEST_TOOL_TIMEOUT", "0"}}, std::nullopt, true},
        {{{"KIVO_TEST_TOOL_TIMEOUT", "000"}}, std::nullopt, true},
        {{{"KIVO_TEST_TOOL_TIMEOUT", "+"}}, std::nullopt, true},
        {{{"KIVO_TEST_TOOL_TIMEOUT", "99999999999999999999x"}}, std::nullopt, true},
        {{{"KIVO_TEST_TOOL_TIMEOUT", "-99999999999999999999"}}, std::nullopt, true},
        {{{"KIVO_TEST_TOOL_TIMEOUT", ""}}, std::nullopt, true},
        {{{"KIVO_TEST_TOOL_TIMEOUT", "1.5"}}, std::nullopt, true},
        {{{"KIVO_TEST_TOOL_TIMEOUT", "10s"}}, std::nullopt, true},
        {{{"KIVO_TEST_TOOL_TIMEOUT", "-1"}}, std::nullopt, true},
    };
    for (const auto& c : cases) {
        const std::string value = c.env.empty() ? "<absent>" : c.env.begin()->second;
        SCOPED_TRACE(value);
        const auto result = env::read_tool_timeout(lookup(c.env));
        if (c.fatal) {
            ASSERT_FALSE(result.has_value());
            // "99999999999999999999x" gets this message and not the one for numbers that are too
            // large, because its last character means it is not a number. The same goes for the
            // long negative value.
            EXPECT_EQ(result.error().message,
                      "KIVO_TEST_TOOL_TIMEOUT is `" + value + "`, should be a positive number of seconds.");
        } else {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(*result, c.expected);
        }
    }
}

// A positive number too large to hold: the message says so, and names the
// largest value accepted.
TEST(OptionsToolTimeout, TooLargeSetting) {
    // 18446744073709551616 is one above the largest value accepted, and a plus sign makes no
    // difference. The text of 400 nines shows that even a very long value is repeated in full.
    for (const std::string& value : {std::string("18446744073709551616"), std::string("+18446744073709551616"),
                                     std::string("99999999999999999999"), std::string(400, '9')}) {
        SCOPED_TRACE(value);
        const auto result = env::read_tool_timeout(lookup({{"KIVO_TEST_TOOL_TIMEOUT", value}}));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message,
                  "KIVO_TEST_TOOL_TIMEOUT is `" + value + "`, should be at most 18446744073709551615 seconds.");
    }
}

// An empty path is a mistake, not a request for no file.
TEST(OptionsJunitFile, Setting) {
    // The outer value says that reading worked, the optional inside it whether a file was asked
    // for; `*` takes off the outer one.
    EXPECT_EQ(*env::read_junit_file(lookup({})), std::nullopt);
    // A relative path comes back as it was set and is not made absolute.
    EXPECT_EQ(*env::read_junit_file(lookup({{"KIVO_TEST_JUNIT", "reports/live.xml"}})),
              std::filesystem::path("reports/live.xml"));
    const auto empty = env::read_junit_file(lookup({{"KIVO_TEST_JUNIT", ""}}));
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().message, "KIVO_TEST_JUNIT is ``, should be the path of a file.");
}

// The retries: a whole number up to the cap, none by default; anything
// else is fatal. The flaky setting is a switch like the others.
TEST(OptionsRetries, Setting) {
    // The cap is part of the range: "100" is accepted and "101" is fatal. Zero is allowed, unlike
    // for the thread count and the tool timeout, and means the same as no setting.
    const struct {
        Env env;
        // Not compared in the rows marked fatal, where its 0 has no meaning.
        std::size_t expected = 0;
        bool fatal = false;
    } cases[] = {
        {{}, 0},
        {{{"KIVO_TEST_RETRIES", not_utf8}}, 0},
        {{{"KIVO_TEST_RETRIES", "0"}}, 0},
        {{{"KIVO_TEST_RETRIES", "2"}}, 2},
        {{{"KIVO_TEST_RETRIES", "+007"}}, 7},
        {{{"KIVO_TEST_RETRIES", "100"}}, 100},
        {{{"KIVO_TEST_RETRIES", "101"}}, 0, true},
        {{{"KIVO_TEST_RETRIES", "18446744073709551616"}}, 0, true},
        {{{"KIVO_TEST_RETRIES", ""}}, 0, true},
        {{{"KIVO_TEST_RETRIES", "-1"}}, 0, true},
        {{{"KIVO_TEST_RETRIES", "two"}}, 0, true},
        {{{"KIVO_TEST_RETRIES", "2 "}}, 0, true},
    };
    for (const auto& c : cases) {
        const std::string value = c.env.empty() ? "<absent>" : c.env.begin()->second;
        SCOPED_TRACE(value);
        const auto result = env::read_retries(lookup(c.env));
        if (c.fatal) {
            ASSERT_FALSE(result.has_value());
            // A number above the cap, a negative one and a word share this message, which
            // therefore states the whole range.
            EXPECT_EQ(result.error().message,
                      "KIVO_TEST_RETRIES is `" + value + "`, should be a whole number from 0 to 100.");
        } else {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(*result, c.expected);
        }
    }
    // Absent and "0" are off; "1" and even an empty text are on, as for the capture and shuffle
    // settings.
    EXPECT_FALSE(env::read_flaky_fails(lookup({})));
    EXPECT_FALSE(env::read_flaky_fails(lookup({{"KIVO_TEST_FLAKY_FAILS", "0"}})));
    EXPECT_TRUE(env::read_flaky_fails(lookup({{"KIVO_TEST_FLAKY_FAILS", "1"}})));
    EXPECT_TRUE(env::read_flaky_fails(lookup({{"KIVO_TEST_FLAKY_FAILS", ""}})));
}

// The six numbers all differ, so a mixed-up kind or swapped warn and critical limits cannot pass
// unseen.
TEST(OptionsTimeLimits, PerKind) {
    TimeOptions t;
    t.unit = {milliseconds(1), milliseconds(2)};
    t.integration = {milliseconds(3), milliseconds(4)};
    t.doc = {milliseconds(5), milliseconds(6)};
    EXPECT_EQ(t.limits_for(TestKind::Unit), t.unit);
    EXPECT_EQ(t.limits_for(TestKind::Integration), t.integration);
    EXPECT_EQ(t.limits_for(TestKind::Doc), t.doc);
    // The limits of an unclassified test do not come from the three set above: they are 60 and 120
    // seconds all the same. The extra parentheses keep the macro from splitting its argument at
    // the comma inside the braces.
    EXPECT_EQ(t.limits_for(TestKind::Unclassified), (TimeLimits{milliseconds(60'000), milliseconds(120'000)}));

    // These are the numbers behind default_time in AcceptedCommandLines, which compares with the
    // defaults without naming them: 50 and 100 ms for unit tests, 500 and 1000 ms for integration
    // and doc tests.
    const TimeOptions defaults;
    EXPECT_EQ(defaults.limits_for(TestKind::Unit), (TimeLimits{milliseconds(50), milliseconds(100)}));
    EXPECT_EQ(defaults.limits_for(TestKind::Integration), (TimeLimits{milliseconds(500), milliseconds(1000)}));
    EXPECT_EQ(defaults.limits_for(TestKind::Doc), (TimeLimits{milliseconds(500), milliseconds(1000)}));
}

// Asks the real environment, so it needs a name that is not set on the machine that runs it. The
// other tests go through lookup and do not depend on the machine's settings.
TEST(OptionsEnvironment, ProcessEnvAbsent) {
    EXPECT_EQ(process_env("KIVO_TEST_NO_SUCH_SETTING_d41d8cd98f00"), std::nullopt);
}

}  // namespace
}  // namespace runner
