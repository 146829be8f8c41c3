#pragma once

// The watch over the real home: a tool that writes into the home it was not
// given (the developer's ~/.zeb instead of HOME) changes files that every
// case and the developer share, and the cases that fail for it may be
// others than its own. The watch looks at the kivo paths of the suite's own
// home before the first case and again after every run of the tool, and
// names each change with the tool runs that were going on.
//
// A look is one stat-like call per path: existence, kind, modification time
// and size, never the contents, and no directory is listed.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/kit.hpp"

namespace live_suite {

namespace fs = std::filesystem;

// The kivo paths under each of `homes` (the suite's own HOME; on Windows
// USERPROFILE, and HOME when set): `.zeb` with the folders and the file of a
// sandbox's layout beneath it (`psyches`, `psyches/tracked`,
// `psyches/tracked/testid.md`), and `.claude` with `settings.json`; then
// those of `zeb_home` itself, the suite's ZEB_HOME, when it is set. Empty
// values are skipped, and each path comes once.
std::vector<fs::path> kivo_paths_of_homes(const std::vector<std::string>& homes,
                                          const std::optional<std::string>& zeb_home);

// Watches paths that no run of the tool may change, and names the runs that
// were going on when one of them changed. Every run registers at its start
// and looks at the paths again at its end; a change found then happened
// while that run or one of the others still registered was going on, as
// each run's writes end before its own look. Safe from any thread: the
// looks, the last one's stamps and the runs registered are under one mutex,
// so that each change is found by one look only.
class HomeWatch {
public:
    // Takes the first look.
    explicit HomeWatch(std::vector<fs::path> paths);

    // A run of the tool by the case `case_name` starts; the ticket ends it.
    std::uint64_t run_started(std::string case_name);

    // What the look at a run's end found.
    struct Found {
        // One line per changed path, without a line end: the path, what
        // became of it (created, deleted, modified) and the case whose run
        // was the only one going on, or the cases of all that were.
        std::vector<std::string> changes;
        // "note: <change>" lines of every change found while this run was
        // going on, by this look or by the look at another run's end: for
        // the notes of this run's case.
        std::string notes;
    };
    // The run `ticket` has ended: looks again, and forgets the run.
    Found run_ended(std::uint64_t ticket);

private:
    struct Run {
        std::uint64_t ticket;
        std::string case_name;
        std::string notes;
    };

    const std::vector<fs::path> paths_;
    std::mutex mutex_;
    std::vector<runner::kit::PathStamp> stamps_;  // the last look, one per path
    std::vector<Run> running_;                    // in the order they started
    std::uint64_t next_ticket_ = 0;
};

// Starts the process's watch over the real home: HOME's kivo paths (on
// Windows USERPROFILE's and HOME's) and ZEB_HOME's, as the suite's own
// environment has them. Called by main before the first case, while no
// other thread runs; a program that never calls it watches nothing.
void watch_real_home();

// One run of the tool under the process's watch, when there is one: counted
// as going on from here until end(), or until it is dropped. end() writes a
// line "warning: <change>" on standard error for each change its look
// found, at once, and with KIVO_TEST_EXPLAIN on hands the notes of the
// changes found while it went on to the case's failure notes. Made and
// ended on the case's thread.
class WatchedToolRun {
public:
    WatchedToolRun();
    WatchedToolRun(const WatchedToolRun&) = delete;
    WatchedToolRun& operator=(const WatchedToolRun&) = delete;
    ~WatchedToolRun();

    void end();

private:
    HomeWatch* watch_;
    std::uint64_t ticket_ = 0;
};

}  // namespace live_suite
