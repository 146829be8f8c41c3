#pragma once

// Private temporary directories that delete themselves.

#include <filesystem>
#include <string_view>
#include <system_error>

#include "runner/base/expected.hpp"

namespace runner::platform {

// TMPDIR when it is set and not empty, else /tmp; a relative TMPDIR is
// taken from the current directory and returned absolute. On Windows the
// system's temporary directory (GetTempPathW), without its final backslash.
std::filesystem::path temp_root();

// Deletes every directory a TempDir of this process still owns, and makes
// every later create fail with operation_canceled: for a process about to
// end without unwinding (by a stop signal, say), whose owners may never run
// their destructors. Safe from any thread, and more than once.
void remove_temp_dirs_before_exit() noexcept;

// Owns one directory and deletes it, with everything in it, when released;
// errors of that deletion are ignored. Links inside (junctions too, on
// Windows) are deleted as links, never followed; on Windows read-only
// entries are deleted as well. Move-only; a moved-from TempDir owns
// nothing.
class TempDir {
public:
    // Creates "<parent>/<prefix>XXXXXX" with the X's replaced by random
    // letters and digits, mode 0700 (on Windows with the access the parent
    // passes on); a relative `parent` is taken from the current directory,
    // and path() is always absolute. A name that exists is never reused
    // (mkdtemp, CreateDirectoryW), so the directory cannot be one that
    // someone prepared beforehand.
    static Expected<TempDir, std::error_code> create_in(const std::filesystem::path& parent, std::string_view prefix);
    // The same under temp_root().
    static Expected<TempDir, std::error_code> create(std::string_view prefix);

    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    // Valid while this TempDir lives.
    const std::filesystem::path& path() const noexcept { return path_; }

    // Gives the directory up: it is kept when this TempDir is released.
    std::filesystem::path keep() noexcept;

private:
    explicit TempDir(std::filesystem::path path) noexcept : path_(std::move(path)) {}
    void remove() noexcept;

    std::filesystem::path path_;  // empty when owning nothing
};

}  // namespace runner::platform
