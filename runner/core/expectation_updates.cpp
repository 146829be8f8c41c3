/*
 * Gathers lines from any thread in one mutex-guarded list and hands them over sorted, leaving the
 * list empty for later notes.
 */
#include "runner/core/expectation_updates.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace runner {

namespace {

struct Updates {
    std::mutex mutex;
    std::vector<std::string> lines;
};

Updates& updates() {
    static Updates all;
    return all;
}

}  // namespace

void note_expectation_update(std::string line) {
    Updates& all = updates();
    const std::lock_guard lock(all.mutex);
    all.lines.push_back(std::move(line));
}

std::vector<std::string> take_expectation_updates() {
    Updates& all = updates();
    std::vector<std::string> lines;
    {
        const std::lock_guard lock(all.mutex);
        lines = std::exchange(all.lines, {});
    }
    // Sorted after the lock is released: the lines are local by now, so other threads need not
    // wait.
    std::sort(lines.begin(), lines.end());
    return lines;
}

}  // namespace runner
