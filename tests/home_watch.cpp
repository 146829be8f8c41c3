/*
 * Tells whether a run of the tool wrote into the real home by comparing stamps of a fixed list of
 * paths. The list is built from the environment's home values and stamped when the watch is made.
 * A run registers and gets a ticket; at its end the paths are stamped again, and what differs is
 * laid to the runs registered at that moment. Stamps and registered runs are shared between
 * threads under one mutex, while the pointer to the watch has no lock and so must be set before
 * those threads start.
 */
#include "home_watch.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace live_suite {

namespace {

// The paths of a kivo state folder that a sandbox's layout uses: a write
// into an existing folder changes that folder's modification time, so a
// change in any of them shows without listing a directory.
constexpr std::string_view state_paths[] = {"", "psyches", "psyches/tracked", "psyches/tracked/testid.md"};

}  // namespace

std::vector<fs::path> kivo_paths_of_homes(const std::vector<std::string>& homes,
                                          const std::optional<std::string>& zeb_home) {
    std::vector<fs::path> paths;
    const auto add = [&](const fs::path& path) {
        fs::path normal = path.lexically_normal();
        // A slash at the end leaves an empty file name, so "/z/" and "/z" would count as two
        // paths. A bare root has no relative part and stays as it is.
        if (!normal.has_filename() && normal.has_relative_path()) {
            normal = normal.parent_path();  // "/z/" is "/z"
        }
        // The first occurrence keeps its place, so a folder is reported before what lies in it.
        if (std::find(paths.begin(), paths.end(), normal) == paths.end()) {
            paths.push_back(normal);
        }
    };
    const auto add_state = [&](const fs::path& root) {
        for (const std::string_view relative : state_paths) {
            add(relative.empty() ? root : root / runner::kit::path_from_text(relative));
        }
    };
    for (const std::string& home : homes) {
        // An empty home would turn into the relative path ".zeb" and watch the working directory
        // instead.
        if (home.empty()) {
            continue;
        }
        const fs::path root = runner::kit::path_from_text(home);
        add_state(root / ".zeb");
        add(root / ".claude");
        add(root / ".claude" / "settings.json");
    }
    if (zeb_home && !zeb_home->empty()) {
        add_state(runner::kit::path_from_text(*zeb_home));
    }
    return paths;
}

namespace {

// Asked only about stamps that differ. A file standing where a folder was is "modified", since
// something is there both times.
std::string_view what_became_of(const runner::kit::PathStamp& before, const runner::kit::PathStamp& after) {
    using Kind = runner::kit::PathStamp::Kind;
    if (before.kind == Kind::missing) {
        return "created";
    }
    if (after.kind == Kind::missing) {
        return "deleted";
    }
    return "modified";
}

// The process's watch: made once by watch_real_home(), on the main thread
// before any case runs, and kept until the process ends. The cases' threads,
// all started after it was made, only read the pointer; the watch guards its
// own state. Null when the program watches nothing.
std::unique_ptr<HomeWatch>& process_watch() {
    static std::unique_ptr<HomeWatch> watch;
    return watch;
}

}  // namespace

HomeWatch::HomeWatch(std::vector<fs::path> paths) : paths_(std::move(paths)) {
    stamps_.reserve(paths_.size());
    for (const fs::path& path : paths_) {
        stamps_.push_back(runner::kit::path_stamp(path));
    }
}

// Tickets count up from 0 and are not reused, so one stays good while other runs are erased and
// positions in the vector shift.
std::uint64_t HomeWatch::run_started(std::string case_name) {
    const std::lock_guard lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    running_.push_back({ticket, std::move(case_name), {}});
    return ticket;
}

HomeWatch::Found HomeWatch::run_ended(std::uint64_t ticket) {
    Found found;
    const std::lock_guard lock(mutex_);
    const auto ended =
        std::find_if(running_.begin(), running_.end(), [&](const Run& run) { return run.ticket == ticket; });
    // An unknown ticket returns before any look, so the stamps stay and a pending change is left
    // for the next run's end.
    if (ended == running_.end()) {
        return found;
    }
    std::string suspects;
    std::size_t suspect_count = 0;
    for (std::size_t i = 0; i < paths_.size(); ++i) {
        const runner::kit::PathStamp now = runner::kit::path_stamp(paths_[i]);
        // Storing the new stamp at once is what keeps a later look from reporting the same change
        // again.
        const runner::kit::PathStamp before = std::exchange(stamps_[i], now);
        if (now == before) {
            continue;
        }
        // The names are gathered at the first change and reused for the others: the lock keeps the
        // set of runs fixed meanwhile.
        if (suspects.empty()) {
            std::vector<std::string_view> names;
            names.reserve(running_.size());
            for (const Run& run : running_) {
                names.emplace_back(run.case_name);
            }
            std::sort(names.begin(), names.end());
            // Two runs of one case leave one name, so the count below is of cases, not of runs.
            names.erase(std::unique(names.begin(), names.end()), names.end());
            suspect_count = names.size();
            for (const std::string_view name : names) {
                suspects += suspects.empty() ? "" : ", ";
                suspects += name;
            }
        }
        std::string change = "`" + runner::kit::shown_path(paths_[i]) + "` was " +
                             std::string(what_became_of(before, now)) + " outside the sandboxes ";
        change += suspect_count == 1 ? "during the tool run of " + suspects + ", the only one going on"
                                     : "while the tool runs of " + suspects + " were going on";
        // The ending run is still registered here, so its own notes get this change too.
        for (Run& run : running_) {
            run.notes += "note: " + change + "\n";
        }
        found.changes.push_back(std::move(change));
    }
    // Taken before the erase, which destroys the run and its notes.
    found.notes = std::move(ended->notes);
    running_.erase(ended);
    return found;
}

void watch_real_home() {
    std::unique_ptr<HomeWatch>& watch = process_watch();
    // A second call keeps the first watch, as tool runs may hold a plain pointer to it.
    if (watch) {
        return;
    }
    std::vector<std::string> homes;
    for (const std::string_view name : runner::kit::home_variable_names()) {
        if (auto value = runner::kit::environment_bytes(name)) {
            homes.push_back(std::move(*value));
        }
    }
    watch = std::make_unique<HomeWatch>(kivo_paths_of_homes(homes, runner::kit::environment_bytes("ZEB_HOME")));
}

WatchedToolRun::WatchedToolRun() : watch_(process_watch().get()) {
    if (watch_ != nullptr) {
        ticket_ = watch_->run_started(runner::kit::current_test_name());
    }
}

WatchedToolRun::~WatchedToolRun() {
    try {
        end();
    } catch (...) {  // NOLINT(bugprone-empty-catch): no memory for the warning; the run goes on without it
    }
}

void WatchedToolRun::end() {
    // Cleared first, so that a second end() or the destructor does nothing, even when the look
    // below throws.
    HomeWatch* const watch = std::exchange(watch_, nullptr);
    if (watch == nullptr) {
        return;
    }
    HomeWatch::Found found = watch->run_ended(ticket_);
    if (!found.changes.empty()) {
        std::string lines;
        for (const std::string& change : found.changes) {
            lines += "warning: " + change + "\n";
        }
        runner::kit::write_to_stderr(lines);
    }
    if (!found.notes.empty() && runner::kit::explain()) {
        runner::kit::add_failure_notes(found.notes);
    }
}

}  // namespace live_suite
