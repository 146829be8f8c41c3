// The watch over the real home: which paths it looks at, what counts as a
// change, and which tool runs a change is laid to.

#include "home_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "runner/platform/system.hpp"

namespace {

using namespace live_suite;

// As text, so that the rows can be plain strings and a mismatch prints readably.
std::vector<std::string> texts(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const fs::path& path : paths) {
        out.push_back(runner::kit::path_text(path));
    }
    return out;
}

// The rows pin the order as well as the set: the paths of the homes come first, then those of
// ZEB_HOME, and a path seen before is left out.
TEST(KivoPathsOfHomes, AreTheStateAndSettingsPathsOfEachHomeOnce) {
    if (runner::platform::on_windows()) GTEST_SKIP() << "the rows are POSIX paths";
    const std::vector<std::string> home = {
        "/h/.zeb",    "/h/.zeb/psyches",         "/h/.zeb/psyches/tracked", "/h/.zeb/psyches/tracked/testid.md",
        "/h/.claude", "/h/.claude/settings.json"};
    // ZEB_HOME stands for the state folder itself, so it brings four paths and no `.claude`, where
    // a home brings six.
    const std::vector<std::string> zeb = {"/z", "/z/psyches", "/z/psyches/tracked", "/z/psyches/tracked/testid.md"};
    std::vector<std::string> home_and_zeb = home;
    home_and_zeb.insert(home_and_zeb.end(), zeb.begin(), zeb.end());
    const struct {
        const char* what;
        std::vector<std::string> homes;
        std::optional<std::string> zeb_home;
        std::vector<std::string> paths;
    } rows[] = {
        {"a home", {"/h"}, std::nullopt, home},
        {"a home with a slash after it", {"/h/"}, std::nullopt, home},
        {"a home and ZEB_HOME elsewhere", {"/h"}, "/z", home_and_zeb},
        {"ZEB_HOME with a slash after it", {"/h"}, "/z/", home_and_zeb},
        {"ZEB_HOME the home's own .zeb", {"/h"}, "/h/.zeb", home},
        {"ZEB_HOME spelt another way", {"/h"}, "/h/./.zeb/", home},
        {"the same home twice", {"/h", "/h"}, std::nullopt, home},
        {"empty values", {""}, "", {}},
        {"ZEB_HOME alone", {}, "/z", zeb},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(texts(kivo_paths_of_homes(row.homes, row.zeb_home)), row.paths);
    }
}

// Gives each test a temporary folder to stand for the home, so that the watch under test never
// looks at the real one. The folder is held in an optional because making it can fail, which only
// SetUp can report.
class HomeWatchTest : public testing::Test {
protected:
    void SetUp() override {
        auto made = runner::kit::TempDir::create("home_watch_test.");
        // A fatal failure in SetUp makes GoogleTest skip the test's body, so dir_ is never read
        // while empty.
        ASSERT_TRUE(made.has_value());
        dir_.emplace(std::move(made).value());
    }

    fs::path home() const { return dir_->path(); }
    // As the watch shows it: with the system's own separators.
    std::string shown(const char* relative) const {
        return "`" + runner::kit::shown_path((home() / relative).lexically_normal()) + "`";
    }

    // Makes the folders above the file and replaces what it held. The stream is a temporary,
    // closed at the end of its statement, so the bytes are in the file before the next look.
    static void write(const fs::path& file, const std::string& bytes) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
    }

    // The first look happens in here: what a test writes before this call is the starting state,
    // and what it writes after is a change. HomeWatch holds a mutex and cannot be moved, so it has
    // to be returned as built in place.
    HomeWatch watch() const { return HomeWatch(kivo_paths_of_homes({runner::kit::path_text(home())}, std::nullopt)); }

private:
    std::optional<runner::kit::TempDir> dir_;
};

TEST_F(HomeWatchTest, RunThatChangesNothingFindsNothing) {
    write(home() / ".zeb/psyches/tracked/testid.md", "context");
    write(home() / ".claude/settings.json", "{}");
    // Reading, and writes beside the watched paths or in a folder of its own
    // under them, are not changes.
    write(home() / "elsewhere/file", "x");
    // Made before the first look, since creating it later would change the modification time of
    // `.claude`. The file written into it during the run touches only the time of `projects`,
    // which is not watched.
    fs::create_directories(home() / ".claude/projects");
    HomeWatch watched = watch();
    const auto ticket = watched.run_started("golden_list_empty");
    std::ifstream(home() / ".zeb/psyches/tracked/testid.md").get();
    write(home() / ".claude/projects/notes", "x");
    const HomeWatch::Found found = watched.run_ended(ticket);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // vector.
    EXPECT_TRUE(found.changes.empty()) << found.changes.front();
    EXPECT_EQ(found.notes, "");
}

// Each row prepares a home, takes the first look, changes something during one run and lists what
// must be reported, in the order of the watched paths.
TEST_F(HomeWatchTest, NamesEachChangedPathAndTheOnlyRunGoingOn) {
    const std::string only = " outside the sandboxes during the tool run of golden_context_save, the only one going on";
    const struct {
        const char* what;
        void (*before)(const fs::path& home);
        void (*during)(const fs::path& home);
        std::vector<std::string> changes;  // path relative to the home, then what became of it
    } rows[] = {
        {"a new state folder",
         [](const fs::path&) {},
         [](const fs::path& home) { write(home / ".zeb/psyches/tracked/testid.md", "summary"); },
         {".zeb", "created", ".zeb/psyches", "created", ".zeb/psyches/tracked", "created",
          ".zeb/psyches/tracked/testid.md", "created"}},
        {"a new file in an existing folder",
         [](const fs::path& home) { fs::create_directories(home / ".zeb/psyches/tracked"); },
         [](const fs::path& home) { write(home / ".zeb/psyches/tracked/other.md", "summary"); },
         {".zeb/psyches/tracked", "modified"}},
        {"a file rewritten",
         [](const fs::path& home) { write(home / ".zeb/psyches/tracked/testid.md", "old"); },
         [](const fs::path& home) { write(home / ".zeb/psyches/tracked/testid.md", "a longer summary"); },
         {".zeb/psyches/tracked/testid.md", "modified"}},
        {"a file deleted",
         [](const fs::path& home) { write(home / ".claude/settings.json", "{}"); },
         [](const fs::path& home) { fs::remove(home / ".claude/settings.json"); },
         {".claude", "modified", ".claude/settings.json", "deleted"}},
        {"a file where a folder was",
         [](const fs::path& home) { fs::create_directories(home / ".zeb/psyches"); },
         [](const fs::path& home) {
             // The folder gives way to an empty file, so the kind changes. `psyches/tracked` was
             // missing before and now lies below a file, which must still count as missing: the
             // row expects no line for it.
             fs::remove(home / ".zeb/psyches");
             write(home / ".zeb/psyches", "");
         },
         {".zeb", "modified", ".zeb/psyches", "modified"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The rows share one home, so what the row before left has to go before this one is
        // prepared.
        fs::remove_all(home() / ".zeb");
        fs::remove_all(home() / ".claude");
        row.before(home());
        // A new watch for each row, made between the preparation and the run so that only the
        // second step counts as a change.
        HomeWatch watched = watch();
        const auto ticket = watched.run_started("golden_context_save");
        row.during(home());
        const HomeWatch::Found found = watched.run_ended(ticket);
        std::vector<std::string> expected;
        std::string notes;
        // The list is flat, path then outcome: four entries give two expected lines, at i = 0 and
        // i = 2.
        for (std::size_t i = 0; i + 1 < row.changes.size(); i += 2) {
            expected.push_back(shown(row.changes[i].c_str()) + " was " + row.changes[i + 1] + only);
            // With a single run the notes are exactly its own changes, each with the prefix and a
            // line end.
            notes += "note: " + expected.back() + "\n";
        }
        EXPECT_EQ(found.changes, expected);
        EXPECT_EQ(found.notes, notes);
    }
}

// Both runs are registered when the file is written, so the change is laid to both, whichever ends
// first.
TEST_F(HomeWatchTest, ChangeWhileRunsOverlapNamesEveryOneAndReachesEachRunsNotes) {
    HomeWatch watched = watch();
    const auto writer = watched.run_started("golden_context_save");
    const auto innocent = watched.run_started("golden_list_empty");
    write(home() / ".zeb/psyches/tracked/testid.md", "summary");
    // The innocent run ends first: its look finds the change, and cannot
    // tell whose it was.
    const HomeWatch::Found first = watched.run_ended(innocent);
    // The three state folders and the file are new; the two `.claude` paths are still missing and
    // give nothing.
    ASSERT_EQ(first.changes.size(), 4U);
    // The names come sorted and joined by a comma, and the wording changes from "during" to
    // "while" for more than one.
    const std::string both = shown(".zeb") +
                             " was created outside the sandboxes while the tool runs of golden_context_save, "
                             "golden_list_empty were going on";
    EXPECT_EQ(first.changes.front(), both);
    // Only the first line is compared, its line end included. Without any line end, npos + 1 wraps
    // to 0 and the empty text fails the check.
    EXPECT_EQ(first.notes.substr(0, first.notes.find('\n') + 1), "note: " + both + "\n");
    // The writer's own look finds nothing new, but its case gets the notes.
    const HomeWatch::Found second = watched.run_ended(writer);
    EXPECT_TRUE(second.changes.empty());
    // The first look put its notes into the writer's run as well, and the second adds none, so the
    // two are equal.
    EXPECT_EQ(second.notes, first.notes);
}

TEST_F(HomeWatchTest, ChangeAfterARunEndedIsLaidOnlyToTheRunsGoingOnWhenItIsFound) {
    HomeWatch watched = watch();
    const auto early = watched.run_started("golden_list_empty");
    // Ending this run must also take it off the register, or the change made later would name it
    // too.
    EXPECT_TRUE(watched.run_ended(early).changes.empty());
    const auto later = watched.run_started("golden_context_save");
    write(home() / ".claude/settings.json", "{}");
    const HomeWatch::Found found = watched.run_ended(later);
    // The new `.claude` folder and the settings file in it.
    ASSERT_EQ(found.changes.size(), 2U);
    EXPECT_EQ(found.changes[0], shown(".claude") +
                                    " was created outside the sandboxes during the tool run of golden_context_save, "
                                    "the only one going on");
    // Each change is found once: the next run's look starts from there.
    const auto next = watched.run_started("golden_list_empty");
    const HomeWatch::Found after = watched.run_ended(next);
    EXPECT_TRUE(after.changes.empty());
    EXPECT_EQ(after.notes, "");
}

TEST(PathStamp, TellsKindSizeAndTimeWithoutReadingAndFollowsLinks) {
    auto made = runner::kit::TempDir::create("home_watch_test.");
    ASSERT_TRUE(made.has_value());
    const fs::path dir = made->path();
    using Kind = runner::kit::PathStamp::Kind;
    EXPECT_EQ(runner::kit::path_stamp(dir / "missing").kind, Kind::missing);
    // A path whose parent is missing is as plainly missing as one in an existing folder, not an
    // error.
    EXPECT_EQ(runner::kit::path_stamp(dir / "missing/below").kind, Kind::missing);
    EXPECT_EQ(runner::kit::path_stamp(dir).kind, Kind::directory);
    std::ofstream(dir / "file", std::ios::binary) << "12345";
    const runner::kit::PathStamp file = runner::kit::path_stamp(dir / "file");
    EXPECT_EQ(file.kind, Kind::file);
    EXPECT_EQ(file.size, 5U);
    // Two looks at an untouched file must be equal, or the watch would report a change at every
    // run's end.
    EXPECT_EQ(runner::kit::path_stamp(dir / "file"), file);
    // A new modification time with the size unchanged is a change too.
    fs::last_write_time(dir / "file", fs::last_write_time(dir / "file") - std::chrono::hours(1));
    // The time went back by an hour, so the check does not hang on the clock's resolution, and an
    // older time has to count as different just as a newer one would.
    const runner::kit::PathStamp older = runner::kit::path_stamp(dir / "file");
    EXPECT_EQ(older.size, 5U);
    EXPECT_NE(older, file);
    if (!runner::platform::on_windows()) {  // a symbolic link needs a privilege on Windows
        fs::create_symlink(dir / "file", dir / "link");
        // A link has the stamp of its target, so a write that lands behind a linked home shows.
        EXPECT_EQ(runner::kit::path_stamp(dir / "link"), older);
        // The link itself exists, but following it leads nowhere, so it counts as missing.
        fs::create_symlink(dir / "missing", dir / "dangling");
        EXPECT_EQ(runner::kit::path_stamp(dir / "dangling").kind, Kind::missing);
    }
}

}  // namespace
