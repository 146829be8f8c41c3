/*
 * Tracks half-written files under one mutex, so that writers on several threads and the final
 * sweep never touch the list at once.
 */
#include "runner/platform/partial_files.hpp"

#include <algorithm>
#include <utility>

namespace runner::platform::detail {

void PartialFiles::forget(const std::filesystem::path& name) noexcept {
    const std::lock_guard lock(mutex_);
    const auto found = std::find(names_.begin(), names_.end(), name);
    if (found != names_.end()) {
        // Order does not matter, so the last name fills the gap.
        std::swap(*found, names_.back());
        names_.pop_back();
    }
}

void PartialFiles::remove_all_and_close() noexcept {
    const std::lock_guard lock(mutex_);
    // Set before the lock is released, so create cannot register a file after the sweep.
    closed_ = true;
    for (const std::filesystem::path& name : names_) {
        std::error_code ignored;
        std::filesystem::remove(name, ignored);
    }
    names_.clear();
}

PartialFiles& partial_files() {
    static PartialFiles files;
    return files;
}

}  // namespace runner::platform::detail
