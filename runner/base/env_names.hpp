#pragma once

// Every environment variable the runner reads, in one place, by who reads
// it. What a setting does is said beside its reader (core/settings.hpp for
// the runner's own settings, run/engine.hpp for the build engine's
// protocol); the names stand here, at the lowest floor, so that every floor
// takes them from the same list, and a test that must run without any of
// them removes the lists below.

#include <array>
#include <string_view>

namespace runner::env {

// The runner's settings (core/settings.hpp).
inline constexpr std::string_view nocapture = "KIVO_TEST_NOCAPTURE";
inline constexpr std::string_view shuffle = "KIVO_TEST_SHUFFLE";
inline constexpr std::string_view shuffle_seed = "KIVO_TEST_SHUFFLE_SEED";
inline constexpr std::string_view threads = "KIVO_TEST_THREADS";
inline constexpr std::string_view time_unit = "KIVO_TEST_TIME_UNIT";
inline constexpr std::string_view time_integration = "KIVO_TEST_TIME_INTEGRATION";
inline constexpr std::string_view time_doc = "KIVO_TEST_TIME_DOCTEST";
inline constexpr std::string_view allow_unstable = "KIVO_TEST_ALLOW_UNSTABLE";
inline constexpr std::string_view backtrace = "KIVO_TEST_BACKTRACE";
inline constexpr std::string_view keep_sandbox = "KIVO_TEST_KEEP_SANDBOX";
inline constexpr std::string_view explain = "KIVO_TEST_EXPLAIN";
inline constexpr std::string_view no_color = "NO_COLOR";
inline constexpr std::string_view clicolor_force = "CLICOLOR_FORCE";
inline constexpr std::string_view tool_timeout = "KIVO_TEST_TOOL_TIMEOUT";
inline constexpr std::string_view junit_file = "KIVO_TEST_JUNIT";
inline constexpr std::string_view update_golden = "KIVO_TEST_UPDATE_GOLDEN";
inline constexpr std::string_view ci = "CI";
inline constexpr std::string_view retries = "KIVO_TEST_RETRIES";
inline constexpr std::string_view flaky_fails = "KIVO_TEST_FLAKY_FAILS";

// Every setting above.
inline constexpr std::array all = {nocapture,        shuffle,  shuffle_seed,   threads,      time_unit,
                                   time_integration, time_doc, allow_unstable, backtrace,    keep_sandbox,
                                   explain,          no_color, clicolor_force, tool_timeout, junit_file,
                                   update_golden,    ci,       retries,        flaky_fails};

// The build engine's protocol (run/engine.hpp).
// Together: run only shard TEST_SHARD_INDEX of TEST_TOTAL_SHARDS.
inline constexpr std::string_view total_shards = "TEST_TOTAL_SHARDS";
inline constexpr std::string_view shard_index = "TEST_SHARD_INDEX";
// Touched to tell the engine that the runner shards.
inline constexpr std::string_view shard_status_file = "TEST_SHARD_STATUS_FILE";
// Where the JUnit document of a run goes.
inline constexpr std::string_view xml_output_file = "XML_OUTPUT_FILE";
// A test-name filter, as if given on the command line.
inline constexpr std::string_view test_filter = "TESTBRIDGE_TEST_ONLY";
// "1": fail-fast.
inline constexpr std::string_view engine_fail_fast = "TESTBRIDGE_TEST_RUNNER_FAIL_FAST";
// Exists from the start of the run until it ends normally, pass or fail.
inline constexpr std::string_view premature_exit_file = "TEST_PREMATURE_EXIT_FILE";
// Receives the error when the runner itself fails.
inline constexpr std::string_view infrastructure_failure_file = "TEST_INFRASTRUCTURE_FAILURE_FILE";
// The test's private temporary directory and its directory of extra outputs,
// read by the suite for its sandbox homes; the runner tries the first before
// a run starts.
inline constexpr std::string_view test_tmpdir = "TEST_TMPDIR";
inline constexpr std::string_view undeclared_outputs_dir = "TEST_UNDECLARED_OUTPUTS_DIR";
// The engine's tree of the test's data files: copies of the project's.
inline constexpr std::string_view test_srcdir = "TEST_SRCDIR";

inline constexpr std::array engine_all = {
    total_shards,     shard_index,         shard_status_file,           xml_output_file, test_filter,
    engine_fail_fast, premature_exit_file, infrastructure_failure_file, test_tmpdir,     undeclared_outputs_dir,
    test_srcdir};

// The terminal, for --color auto and the colours it offers: its type
// (report/output.cpp), the mintty console of Windows' POSIX layers, and
// where its descriptions are found (platform/terminfo*.cpp; the terminfo
// library reads the same on POSIX systems).
inline constexpr std::string_view term = "TERM";
inline constexpr std::string_view msyscon = "MSYSCON";
inline constexpr std::string_view terminfo = "TERMINFO";
inline constexpr std::string_view terminfo_dirs = "TERMINFO_DIRS";

inline constexpr std::array terminal = {term, msyscon, terminfo, terminfo_dirs};

// The system's: where a program named without a directory is looked for
// (platform/spawn.cpp), the temporary directory's root
// (platform/temp_dir.cpp), and the home directory, whose terminal
// descriptions count on Windows too (platform/terminfo_windows.cpp).
inline constexpr std::string_view path = "PATH";
inline constexpr std::string_view tmpdir = "TMPDIR";
inline constexpr std::string_view home = "HOME";
inline constexpr std::string_view userprofile = "USERPROFILE";

inline constexpr std::array system = {path, tmpdir, home, userprofile};

}  // namespace runner::env
