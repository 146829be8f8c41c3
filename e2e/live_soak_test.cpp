// The leak soak: the whole live suite, run again and again through the
// runner's own entry inside one process, against the stand-in tool. What a
// run leaks piles up over the rounds, so the process's open file
// descriptors, its threads and the entries of the temporary directory must
// be the same after the last round as before the first counted one.
//
// Usage: live_soak [ROUNDS]   (200 counted rounds by default)
// Run it with TMPDIR naming a directory of its own (ctest does), so that
// other programs' temporary files do not count.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "runner/kit.hpp"
#include "runner/runner.hpp"
#include "tests/live_cases.hpp"

namespace {

namespace fs = std::filesystem;

struct Snapshot {
    std::size_t open_fds = 0;
    std::size_t threads = 0;
    std::set<std::string> temp_entries;
};

// The names in `dir`; the iterator's own descriptor is open while it reads,
// the same at every snapshot.
std::set<std::string> entries_of(const fs::path& dir) {
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename().native());
    }
    return names;
}

Snapshot take_snapshot() {
    return Snapshot{entries_of("/proc/self/fd").size(), entries_of("/proc/self/task").size(),
                    entries_of(runner::kit::temp_root())};
}

void report_difference(const char* what, std::size_t before, std::size_t after, bool& same) {
    std::printf("soak: %s %zu before, %zu after\n", what, before, after);
    if (before != after) same = false;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    // Terse reports keep the output of many rounds short.
    const std::array<const char*, 2> args = {argv[0], "-q"};

    // One round first brings up what a process keeps for good once it has
    // run anything, such as a sanitizer runtime's own background thread; the
    // counting starts after it.
    runner::test_main(live_cases(), static_cast<int>(args.size()), args.data());
    const Snapshot before = take_snapshot();
    for (int round = 0; round < rounds; ++round) {
        runner::test_main(live_cases(), static_cast<int>(args.size()), args.data());
    }
    std::fflush(stdout);
    const Snapshot after = take_snapshot();

    bool same = true;
    std::printf("soak: %d rounds of %zu cases after the first\n", rounds, live_cases().size());
    report_difference("open file descriptors", before.open_fds, after.open_fds, same);
    report_difference("threads", before.threads, after.threads, same);
    report_difference("temporary directory entries", before.temp_entries.size(), after.temp_entries.size(), same);
    for (const std::string& name : after.temp_entries) {
        if (!before.temp_entries.contains(name)) {
            std::printf("soak: left behind in the temporary directory: %s\n", name.c_str());
            same = false;
        }
    }
    return same ? 0 : 1;
}
