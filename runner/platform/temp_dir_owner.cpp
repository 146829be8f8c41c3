// TempDir and the registry of the directories it owns, the same on every
// system; temp_dir_system.hpp names what each system provides.

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runner/platform/paths.hpp"
#include "runner/platform/temp_dir.hpp"
#include "runner/platform/temp_dir_system.hpp"

namespace runner::platform {

namespace {

// Every directory that a TempDir owns, so that a process ending without
// unwinding can still delete them: the one piece of process-wide state here.
// A directory is created and registered under the lock, and unregistered
// only after it has been deleted, so no directory is ever missed.
class LiveDirs {
public:
    // Makes a new directory as detail::make_unique_dir does and registers
    // it; refused once the registry is closed.
    Expected<std::filesystem::path, std::error_code> create(const std::filesystem::path::string_type& stem) {
        const std::lock_guard lock(mutex_);
        if (closed_) {
            return runner::unexpected(std::make_error_code(std::errc::operation_canceled));
        }
        dirs_.reserve(dirs_.size() + 1);
        auto made = detail::make_unique_dir(stem);
        if (!made) {
            return runner::unexpected(made.error());
        }
        return dirs_.emplace_back(std::move(made).value());
    }

    void forget(const std::filesystem::path& path) noexcept {
        const std::lock_guard lock(mutex_);
        const auto found = std::find(dirs_.begin(), dirs_.end(), path);
        if (found != dirs_.end()) {
            std::swap(*found, dirs_.back());
            dirs_.pop_back();
        }
    }

    void remove_all_and_close() noexcept {
        const std::lock_guard lock(mutex_);
        closed_ = true;
        for (const auto& dir : dirs_) {
            detail::remove_tree(dir);
        }
        dirs_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::filesystem::path> dirs_;
    bool closed_ = false;
};

LiveDirs& live_dirs() {
    static LiveDirs dirs;
    return dirs;
}

}  // namespace

void remove_temp_dirs_before_exit() noexcept { live_dirs().remove_all_and_close(); }

Expected<TempDir, std::error_code> TempDir::create_in(const std::filesystem::path& parent, std::string_view prefix) {
    // Absolute, so that the path still names the directory from wherever a
    // child process that is given it starts.
    std::error_code error;
    const std::filesystem::path absolute_parent = std::filesystem::absolute(parent, error);
    if (error) return runner::unexpected(error);
    auto made = live_dirs().create((absolute_parent / path_from_text(std::string(prefix))).native());
    if (!made) {
        return runner::unexpected(made.error());
    }
    return TempDir(std::move(made).value());
}

Expected<TempDir, std::error_code> TempDir::create(std::string_view prefix) { return create_in(temp_root(), prefix); }

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

TempDir::~TempDir() { remove(); }

std::filesystem::path TempDir::keep() noexcept {
    live_dirs().forget(path_);
    return std::exchange(path_, {});
}

void TempDir::remove() noexcept {
    if (path_.empty()) {
        return;
    }
    detail::remove_tree(path_);
    live_dirs().forget(path_);
    path_.clear();
}

}  // namespace runner::platform
