/*
 * Checks how the settings a surrounding test engine passes in the environment are read into
 * EngineRequests, laid over RunOptions, and acted on as files. The request tests feed
 * read_engine_requests from a map through env_of, so the process's own variables play no part. The
 * file tests each work in a fresh directory from scratch(), and several count its entries, which
 * shows up a stray temporary file as well as a wrong result. Error messages are compared whole, so
 * a change of wording in the engine code has to be made here too.
 */
#include "runner/run/engine.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <variant>

#include "runner/core/failure.hpp"
#include "runner/platform/file.hpp"
#include "runner/platform/paths.hpp"
#include "runner/platform/system.hpp"
#include "runner/platform/temp_dir.hpp"

namespace runner {
namespace {

namespace fs = std::filesystem;

// The returned lookup owns the map, so it stays valid after this call. A name that is not in the
// map gives nullopt, while a name mapped to "" gives an empty string; the malformed shard rows
// depend on that difference.
EnvLookup env_of(std::map<std::string, std::string> values) {
    return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
        // The name is copied into a std::string because a std::map with the default comparison
        // cannot be searched by a string_view.
        const auto found = values.find(std::string(name));
        return found == values.end() ? std::nullopt : std::optional(found->second);
    };
}

// Callers keep the result in a local for the whole test, since the paths they build all lie under
// it.
platform::TempDir scratch() { return platform::TempDir::create("engine_test.").value(); }

TEST(EngineRequests, NoneSetAsksForNothing) {
    const auto read = read_engine_requests(env_of({}));
    ASSERT_TRUE(read.has_value());
    const EngineRequests& requests = *read;
    EXPECT_FALSE(requests.shard);
    EXPECT_FALSE(requests.shard_status_file);
    EXPECT_FALSE(requests.xml_output_file);
    EXPECT_FALSE(requests.filter);
    EXPECT_FALSE(requests.fail_fast);
    EXPECT_FALSE(requests.test_tmpdir);

    // The filter gives the options something to lose: with empty options, a call that cleared the
    // filters would pass unnoticed.
    RunOptions options;
    options.filters = {"a"};
    RunOptions unchanged = options;
    apply_engine_requests(requests, options);
    EXPECT_EQ(options, unchanged);
}

// Follows the values through both steps, first the parsed requests and then the options they
// change.
TEST(EngineRequests, EachSettingShapesTheRun) {
    const auto read = read_engine_requests(env_of({{"TEST_TOTAL_SHARDS", "3"},
                                                   {"TEST_SHARD_INDEX", "2"},
                                                   {"TEST_SHARD_STATUS_FILE", "/out/status"},
                                                   {"XML_OUTPUT_FILE", "/out/test.xml"},
                                                   {"TESTBRIDGE_TEST_ONLY", "golden_"},
                                                   {"TESTBRIDGE_TEST_RUNNER_FAIL_FAST", "1"},
                                                   {"TEST_TMPDIR", "/out/tmp"}}));
    ASSERT_TRUE(read.has_value());
    const EngineRequests& requests = *read;
    // Shard takes the index first and the total second. Indexes count from 0, so 2 is the last one
    // allowed for 3 shards.
    EXPECT_EQ(requests.shard, (Shard{2, 3}));
    EXPECT_EQ(requests.shard_status_file, fs::path("/out/status"));
    EXPECT_EQ(requests.xml_output_file, fs::path("/out/test.xml"));
    EXPECT_EQ(requests.test_tmpdir, fs::path("/out/tmp"));

    RunOptions options;
    // A filter set beforehand must survive: the engine's filter is added after it, which makes
    // {"pick"} into {"pick", "golden_"}.
    options.filters = {"pick"};
    apply_engine_requests(requests, options);
    EXPECT_EQ(options.shard, (Shard{2, 3}));
    EXPECT_EQ(options.filters, (std::vector<std::string>{"pick", "golden_"}));
    EXPECT_TRUE(options.fail_fast);
}

TEST(EngineRequests, OnlyOneTurnsFailFastOn) {
    // Only the exact text "1" counts. " 1" shows that the value is not trimmed, and "true" that
    // words are not understood; none of these values is an error, they just leave the setting off.
    for (const char* value : {"0", "", "true", "yes", " 1"}) {
        const auto read = read_engine_requests(env_of({{"TESTBRIDGE_TEST_RUNNER_FAIL_FAST", value}}));
        ASSERT_TRUE(read.has_value());
        EXPECT_FALSE(read->fail_fast) << value;
    }
}

TEST(EngineRequests, MalformedShardsAreFatal) {
    // The rows cover a pair with one half missing, a total that is not positive, and an index out
    // of range. The range in the message follows from the total: 3 shards allow 0 to 2, so an
    // index of 3 is refused. An empty index counts as set and malformed, not as missing.
    const struct {
        std::map<std::string, std::string> env;
        const char* message;
    } cases[] = {
        {{{"TEST_TOTAL_SHARDS", "3"}}, "TEST_TOTAL_SHARDS is set, but TEST_SHARD_INDEX is not."},
        {{{"TEST_SHARD_INDEX", "0"}}, "TEST_SHARD_INDEX is set, but TEST_TOTAL_SHARDS is not."},
        {{{"TEST_TOTAL_SHARDS", "0"}, {"TEST_SHARD_INDEX", "0"}},
         "TEST_TOTAL_SHARDS is `0`, should be a positive integer."},
        {{{"TEST_TOTAL_SHARDS", "three"}, {"TEST_SHARD_INDEX", "0"}},
         "TEST_TOTAL_SHARDS is `three`, should be a positive integer."},
        {{{"TEST_TOTAL_SHARDS", "3"}, {"TEST_SHARD_INDEX", "3"}},
         "TEST_SHARD_INDEX is `3`, should be a number from 0 to 2 (TEST_TOTAL_SHARDS is 3)."},
        {{{"TEST_TOTAL_SHARDS", "3"}, {"TEST_SHARD_INDEX", "-1"}},
         "TEST_SHARD_INDEX is `-1`, should be a number from 0 to 2 (TEST_TOTAL_SHARDS is 3)."},
        {{{"TEST_TOTAL_SHARDS", "3"}, {"TEST_SHARD_INDEX", "x"}},
         "TEST_SHARD_INDEX is `x`, should be a number from 0 to 2 (TEST_TOTAL_SHARDS is 3)."},
        {{{"TEST_TOTAL_SHARDS", "3"}, {"TEST_SHARD_INDEX", ""}},
         "TEST_SHARD_INDEX is ``, should be a number from 0 to 2 (TEST_TOTAL_SHARDS is 3)."},
    };
    for (const auto& c : cases) {
        const auto read = read_engine_requests(env_of(c.env));
        // This must stop the test on a success, since the next line reads an error that only a
        // failure has. The streamed message tells which row went wrong.
        ASSERT_FALSE(read.has_value()) << c.message;
        EXPECT_EQ(read.error().message, c.message);
    }
}

TEST(EngineFiles, TouchCreatesOrRenewsTheFile) {
    const platform::TempDir dir = scratch();
    const fs::path status = dir.path() / "status";
    ASSERT_TRUE(platform::touch_file(status));
    EXPECT_TRUE(fs::is_regular_file(status));

    // Touching a file that exists must renew its time and keep its contents, so it is given
    // contents to keep.
    ASSERT_TRUE(platform::write_file(status, "kept"));
    // The time is set back a whole hour because two touches in quick succession could get equal
    // times on a file system with coarse ones. The check then asks for more than the old time plus
    // 59 minutes, so the new time may lag the clock by almost a minute.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(status, old_time);
    ASSERT_TRUE(platform::touch_file(status));
    EXPECT_GT(fs::last_write_time(status), old_time + std::chrono::minutes(59));
    EXPECT_EQ(platform::read_file(status).value(), "kept");

    // Touching makes the file but not the folder it belongs in.
    EXPECT_EQ(platform::touch_file(dir.path() / "missing" / "status").error(), std::errc::no_such_file_or_directory);
}

// Whole or not at all: the document appears under its name only complete,
// nothing else is left in the directory, and a failure leaves no trace.
TEST(EngineFiles, ReplaceWritesTheWholeFileOrNothing) {
    const platform::TempDir dir = scratch();
    const fs::path xml = dir.path() / "test.xml";
    ASSERT_TRUE(platform::replace_file(xml, "first"));
    // The second write meets an existing file, and must replace its contents rather than add to
    // them.
    ASSERT_TRUE(platform::replace_file(xml, "second, longer"));
    EXPECT_EQ(platform::read_file(xml).value(), "second, longer");
    if (!platform::on_windows()) {  // Windows has no mode bits
        // Read and write for the owner and read for the rest, 0644. The mode is checked because a
        // temporary file is often private to its owner, and a rename would carry that mode over to
        // the final name.
        EXPECT_EQ(fs::status(xml).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    }
    // The one entry is test.xml; a second would be a temporary file left by either write.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // A directory in the way: the rename fails and the temporary file goes.
    const fs::path blocked = dir.path() / "blocked.xml";
    // The child keeps the folder from being empty, so it cannot be cleared out of the way by a
    // plain directory removal.
    fs::create_directories(blocked / "inside");
    EXPECT_FALSE(platform::replace_file(blocked, "document"));
    // The two entries are test.xml and blocked.xml, so the failed attempt has added nothing.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
    EXPECT_EQ(platform::replace_file(dir.path() / "missing" / "test.xml", "x").error(),
              std::errc::no_such_file_or_directory);
}

TEST(EngineFiles, PrematureExitMarkLastsUntilANormalEnd) {
    const platform::TempDir dir = scratch();
    const fs::path mark = dir.path() / "premature";
    {
        // The mark exists from construction on, which is what lets it tell of a process that dies
        // at any later point.
        PrematureExitMark premature(env_of({{"TEST_PREMATURE_EXIT_FILE", platform::path_text(mark)}}));
        EXPECT_TRUE(fs::exists(mark));
        premature.ended_normally();
        EXPECT_FALSE(fs::exists(mark));
    }
    {
        // Without a normal end (a process that dies), the mark stays.
        PrematureExitMark premature(env_of({{"TEST_PREMATURE_EXIT_FILE", platform::path_text(mark)}}));
    }
    // The second mark's destructor has run by now without ended_normally(), so this also proves
    // that destruction alone does not delete the file.
    EXPECT_TRUE(fs::exists(mark));
    // Without the variable there is no file to manage, and a normal end must not touch the one
    // left by the earlier object.
    PrematureExitMark unset(env_of({}));
    unset.ended_normally();
    EXPECT_TRUE(fs::exists(mark));
}

// A mark that cannot be made is reported, and whatever stands at its path
// (here a dangling symbolic link) is not this run's to delete.
TEST(EngineFiles, PrematureExitMarkThatCannotBeMadeIsReportedAndLeftAlone) {
    if (platform::on_windows()) GTEST_SKIP() << "making a symbolic link needs a privilege on Windows";
    const platform::TempDir dir = scratch();
    const fs::path mark = dir.path() / "premature";
    // The link's target lies in a folder that does not exist, so writing through the link fails
    // with "No such file or directory" although the link itself is there.
    fs::create_symlink(dir.path() / "missing" / "target", mark);
    PrematureExitMark premature(env_of({{"TEST_PREMATURE_EXIT_FILE", platform::path_text(mark)}}));
    EXPECT_EQ(premature.failure(), "cannot write TEST_PREMATURE_EXIT_FILE `" + platform::path_text(mark) +
                                       "`: No such file or directory (os error 2)");
    premature.ended_normally();
    // is_symlink looks at the link itself. exists() would follow it to the missing target and say
    // false even with the link in place.
    EXPECT_TRUE(fs::is_symlink(mark));

    // An unset variable is no failure: there was nothing to write.
    EXPECT_EQ(PrematureExitMark(env_of({})).failure(), std::nullopt);
}

// The check at the start fails exactly where the write at the end would,
// with the same error, and leaves nothing behind.
TEST(EngineFiles, ReplaceableCheckAgreesWithTheWrite) {
    const platform::TempDir dir = scratch();
    // The folder and existing.xml are the two entries that the count in the loop expects for each
    // row.
    fs::create_directory(dir.path() / "folder");
    ASSERT_TRUE(platform::write_file(dir.path() / "existing.xml", "old"));
    // Compared as conditions: each system has codes of its own. A file in
    // the path is not a directory on POSIX; Windows finds no such path.
    constexpr std::errc file_in_the_path =
        fs::path::preferred_separator == '/' ? std::errc::not_a_directory : std::errc::no_such_file_or_directory;
    // A row without an error expects both the check and the write to succeed; otherwise both must
    // fail with that condition.
    const struct {
        const char* name;
        std::optional<std::errc> error;
    } cases[] = {
        {"new.xml", std::nullopt},
        {"existing.xml", std::nullopt},
        {"folder", std::errc::is_a_directory},
        {"missing/new.xml", std::errc::no_such_file_or_directory},
        {"existing.xml/new.xml", file_in_the_path},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir.path() / c.name;
        // `!done` is tested first because only a failed result has an error to compare. One
        // predicate serves both calls, which is how the test holds the check and the write to the
        // same answer.
        const auto as_expected = [&](const Expected<void, std::error_code>& done) {
            return c.error ? !done && done.error() == *c.error : done.has_value();
        };
        EXPECT_PRED1(as_expected, platform::check_replaceable(path));
        // Looked at between the check and the write: whatever the check tries out in the directory
        // has to be gone again, and new.xml must not exist before the write makes it.
        EXPECT_FALSE(fs::exists(dir.path() / "new.xml"));
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
        EXPECT_PRED1(as_expected, platform::replace_file(path, "document"));
        // Brings the directory back to two entries for the next row. In the rows that made no
        // new.xml this does nothing, since fs::remove only returns false for a missing file.
        fs::remove(dir.path() / "new.xml");
    }
    // The second row replaced "old", and the last row, which used this file as if it were a
    // folder, left it whole.
    EXPECT_EQ(platform::read_file(dir.path() / "existing.xml").value(), "document");
}

TEST(EngineFiles, PreparedBeforeTheRunWithoutLeavingAnything) {
    const platform::TempDir dir = scratch();
    fs::create_directory(dir.path() / "tmp");
    EngineRequests requests;
    requests.shard_status_file = dir.path() / "status";
    requests.xml_output_file = dir.path() / "test.xml";
    requests.test_tmpdir = dir.path() / "tmp";
    // The second pass, the listing, meets the status file made by the first, so both making and
    // renewing it are covered.
    for (const bool listing : {false, true}) {
        EXPECT_TRUE(prepare_engine_files(requests, listing).has_value());
        EXPECT_TRUE(fs::is_regular_file(dir.path() / "status"));
        EXPECT_FALSE(fs::exists(dir.path() / "test.xml"));
        EXPECT_TRUE(fs::is_empty(dir.path() / "tmp"));
        // The two entries are tmp and status. A trial file for the document, left beside test.xml,
        // would make a third.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
    }
    // With nothing asked for there is nothing to prepare, and that is a success.
    EXPECT_TRUE(prepare_engine_files(EngineRequests{}, false).has_value());

    // A listing uses neither the document nor the sandboxes' directory; it
    // still touches the status file.
    requests.xml_output_file = dir.path() / "missing" / "test.xml";
    // Both paths are broken at once from here on, so that the listing has to pass over both and
    // the run shows which it reports first.
    requests.test_tmpdir = dir.path() / "missing";
    // What each system says of a path whose directory is missing.
    const std::string no_such_path = platform::on_windows() ? describe(platform::missing_directory_error())
                                                            : "No such file or directory (os error 2)";
    EXPECT_TRUE(prepare_engine_files(requests, true).has_value());
    // Only the document's failure comes back although the sandboxes' directory is missing as well:
    // one message is returned, and the document's comes first.
    EXPECT_EQ(prepare_engine_files(requests, false).error().message,
              "cannot write XML_OUTPUT_FILE `" + platform::path_text(*requests.xml_output_file) + "`: " + no_such_path);
    // With the document out of the way, the failure of the sandboxes' directory comes to light.
    requests.xml_output_file.reset();
    EXPECT_EQ(
        prepare_engine_files(requests, false).error().message,
        "cannot make a directory in TEST_TMPDIR `" + platform::path_text(*requests.test_tmpdir) + "`: " + no_such_path);
    // A directory stands where the status file should be. The listing is used because it touches
    // that file too, while it ignores the TEST_TMPDIR that is still missing.
    requests.shard_status_file = dir.path() / "tmp";
    EXPECT_EQ(prepare_engine_files(requests, true).error().message, "cannot write TEST_SHARD_STATUS_FILE `" +
                                                                        platform::path_text(dir.path() / "tmp") +
                                                                        "`: Is a directory (os error 21)");
}

// The directory for the sandboxes' copies may be missing, to be made by the
// first copy, but nothing but a directory may stand in its way; the
// infrastructure failure file, written when the runner fails, listing or
// not, needs its folder. Trying either leaves nothing behind.
TEST(EngineFiles, OutputsDirectoryAndInfrastructureFileArePrepared) {
    const platform::TempDir dir = scratch();
    const fs::path file = dir.path() / "file";
    ASSERT_TRUE(platform::write_file(file, "x"));
    fs::create_directory(dir.path() / "outputs");
    // Builds the expected text from the system's own error code, so the rows need no fixed error
    // numbers.
    const auto error_text = [](std::errc code) { return describe(std::make_error_code(code)); };
    // What each system says of a path whose directory is missing.
    const std::string no_such_path = platform::on_windows() ? describe(platform::missing_directory_error())
                                                            : error_text(std::errc::no_such_file_or_directory);
    // Each row sets at most one of the two paths, so an error can only come from the setting under
    // test. An empty run_error means that the run's preparation succeeds.
    const struct {
        const char* what;
        std::optional<fs::path> outputs;
        std::optional<fs::path> infrastructure;
        std::optional<std::string> run_error;  // the listing's is the same, less the outputs'
    } rows[] = {
        {"an outputs directory", dir.path() / "outputs", std::nullopt, std::nullopt},
        {"a missing one, made by the first copy", dir.path() / "missing" / "outputs", std::nullopt, std::nullopt},
        {"a file", file, std::nullopt,
         "cannot make a directory in TEST_UNDECLARED_OUTPUTS_DIR `" + platform::path_text(file) +
             "`: " + error_text(std::errc::not_a_directory)},
        {"a file on the way", file / "outputs", std::nullopt,
         "cannot make a directory in TEST_UNDECLARED_OUTPUTS_DIR `" + platform::path_text(file / "outputs") +
             "`: " + error_text(std::errc::not_a_directory)},
        {"an infrastructure file", std::nullopt, dir.path() / "infra", std::nullopt},
        {"an infrastructure file in a missing folder", std::nullopt, dir.path() / "missing" / "infra",
         "cannot write TEST_INFRASTRUCTURE_FAILURE_FILE `" + platform::path_text(dir.path() / "missing" / "infra") +
             "`: " + no_such_path},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EngineRequests requests;
        requests.undeclared_outputs_dir = row.outputs;
        requests.infrastructure_failure_file = row.infrastructure;
        const auto run = prepare_engine_files(requests, false);
        // Turns the result into an optional message, so that success and the exact text of a
        // failure are compared in one step.
        EXPECT_EQ(run.has_value() ? std::nullopt : std::optional(run.error().message), row.run_error);
        const auto listing = prepare_engine_files(requests, true);
        // A listing fails only over the infrastructure file. In the row "a file" the run has an
        // error but no infrastructure path is set, so the listing must succeed; in the last row
        // both are set, so it must fail too.
        EXPECT_EQ(listing.has_value(), !row.infrastructure || !row.run_error);
        // The entries are `file` and `outputs`. The missing outputs directory is accepted but must
        // not be made yet, or `missing` would be a third.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
        // Trying out the outputs directory may put something in it for a moment, but nothing may
        // stay.
        EXPECT_TRUE(fs::is_empty(dir.path() / "outputs"));
    }
    // The rows above fill EngineRequests by hand, so the names of the two variables are checked
    // here. Relative paths come through as they are given.
    const EngineRequests read = read_engine_requests(env_of({{"TEST_UNDECLARED_OUTPUTS_DIR", "out"},
                                                             {"TEST_INFRASTRUCTURE_FAILURE_FILE", "infra"}}))
                                    .value();
    EXPECT_EQ(read.undeclared_outputs_dir, fs::path("out"));
    EXPECT_EQ(read.infrastructure_failure_file, fs::path("infra"));
}

TEST(EngineFiles, InfrastructureFailureGoesToItsFileWhenAskedFor) {
    const platform::TempDir dir = scratch();
    const fs::path file = dir.path() / "infra";
    // The file is found through the lookup rather than through an EngineRequests, and the message
    // gets a newline at its end.
    note_infrastructure_failure(env_of({{"TEST_INFRASTRUCTURE_FAILURE_FILE", platform::path_text(file)}}),
                                "error: bad");
    EXPECT_EQ(platform::read_file(file).value(), "error: bad\n");
    // Without the variable the message goes to no file: the one entry counted next is still the
    // file from the first call.
    note_infrastructure_failure(env_of({}), "error: nowhere");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace runner
