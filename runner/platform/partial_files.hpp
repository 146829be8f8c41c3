#pragma once

// The files that replace_file is writing (file.cpp, file_windows.cpp), so
// that a process ending without unwinding still deletes them
// (remove_partial_files_before_exit). Private to the platform layer.

#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "runner/base/expected.hpp"

namespace runner::platform::detail {

// Process-wide state, like the registry of temporary directories: a file
// is created and registered under the lock, and forgotten only once renamed
// or deleted, so none is ever missed.
class PartialFiles {
public:
    // Calls `create`, which makes a file and names it in `name`, with the
    // lock held, and registers that name when a file was made; refuses with
    // operation_canceled once the process is ending.
    template <class Create>
    auto create(Create&& create, const std::filesystem::path::string_type& name) -> decltype(create()) {
        const std::lock_guard lock(mutex_);
        if (closed_) return runner::unexpected(std::make_error_code(std::errc::operation_canceled));
        names_.reserve(names_.size() + 1);
        auto made = create();
        if (made) names_.emplace_back(name);
        return made;
    }

    void forget(const std::filesystem::path& name) noexcept;

    // Deletes every file registered and refuses new ones.
    void remove_all_and_close() noexcept;

private:
    std::mutex mutex_;
    std::vector<std::filesystem::path> names_;
    bool closed_ = false;
};

PartialFiles& partial_files();

}  // namespace runner::platform::detail
