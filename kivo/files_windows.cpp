// The file primitives of files.hpp with Windows calls: wide paths
// throughout, files that must be new created with CREATE_NEW, and
// FILE_FLAG_OPEN_REPARSE_POINT wherever a file is created, so that a
// symbolic link or junction planted at the name is met as itself (and so
// as a name that exists) instead of being followed.

#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <limits>
#include <thread>

#include "kivo/files.hpp"
#include "kivo/paths.hpp"
#include "runner/base/scope_guard.hpp"

namespace kivo {

namespace {

namespace fs = std::filesystem;

// Owns one handle of a Windows object and closes it when released.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) noexcept : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    bool valid() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const noexcept { return handle_; }
    HANDLE release() noexcept {
        const HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return handle;
    }
    void reset(HANDLE handle = INVALID_HANDLE_VALUE) noexcept {
        if (valid()) {
            CloseHandle(handle_);
        }
        handle_ = handle;
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

bool exists_error(DWORD error) { return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS; }

// Opens an existing file for reading. Others may read, write, rename and
// delete it meanwhile, as on POSIX: a reader never stands in the way of a
// replacement.
UniqueHandle open_for_reading(const fs::path& path) {
    return UniqueHandle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Creates the file at `path`, which must not exist in any form: a link or
// junction there, even one that leads nowhere, fails with ERROR_FILE_EXISTS.
UniqueHandle create_new(const fs::path& path) {
    return UniqueHandle(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

bool write_all(HANDLE file, std::string_view bytes) {
    constexpr std::size_t most = std::numeric_limits<DWORD>::max();
    while (!bytes.empty()) {
        const auto size = static_cast<DWORD>(std::min(bytes.size(), most));
        DWORD written = 0;
        // No progress at all would repeat forever.
        if (!WriteFile(file, bytes.data(), size, &written, nullptr) || written == 0) {
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

void remove_file(const fs::path& path) { DeleteFileW(path.c_str()); }

bool is_directory_entry(const fs::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Renames `from` over whatever file is at `to`; false with the system's
// error otherwise. Windows refuses to replace a file that someone holds open
// at that moment without sharing its deletion, and Wine refuses also while
// another replacement of the same file is under way (ERROR_ACCESS_DENIED).
// Such a conflict passes by itself and there is no event to wait for, so the
// rename is tried again after pauses that double, for about two seconds in
// all. A directory at `to` (a junction or a directory link among them) is
// refused at once.
bool move_over(const fs::path& from, const fs::path& to) {
    using namespace std::chrono_literals;
    constexpr auto patience = 2000ms;
    auto pause = 1ms;
    auto waited = 0ms;
    for (;;) {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            return true;
        }
        const DWORD error = GetLastError();
        const bool in_use = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
        if (!in_use || waited >= patience || is_directory_entry(to)) {
            SetLastError(error);
            return false;
        }
        std::this_thread::sleep_for(pause);
        waited += pause;
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
}

}  // namespace

runner::Expected<std::string, std::error_code> read_file(const fs::path& path) {
    const UniqueHandle file = open_for_reading(path);
    if (!file.valid()) {
        return runner::unexpected(last_error());
    }
    std::string data;
    LARGE_INTEGER size{};
    if (GetFileSizeEx(file.get(), &size) && size.QuadPart > 0) {
        // Only a hint: the file may change while it is read.
        data.reserve(static_cast<std::size_t>(size.QuadPart));
    }
    std::array<char, 64 * 1024> chunk;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) {
            return runner::unexpected(last_error());
        }
        if (got == 0) {
            return data;
        }
        data.append(chunk.data(), got);
    }
}

runner::Expected<void, std::string> replace_file(const fs::path& path, std::string_view text) {
    constexpr int attempts = 16;
    fs::path partial;
    UniqueHandle file;
    for (int attempt = 0; attempt < attempts && !file.valid(); ++attempt) {
        partial = unpredictable_sibling(path);
        file = create_new(partial);
        if (!file.valid() && !exists_error(GetLastError())) {
            break;
        }
    }
    if (!file.valid()) {
        return runner::unexpected("cannot create " + path_text(partial));
    }
    auto remove_partial = runner::ScopeGuard([&partial] { remove_file(partial); });
    const bool written = write_all(file.get(), text);
    // Closed here, not when `file` goes, to see how it went.
    const bool closed = CloseHandle(file.release()) != 0;
    if (!written || !closed) {
        return runner::unexpected("cannot write " + path_text(partial));
    }
    // The rename replaces whatever file is at `path`, a symbolic link
    // included, and does not follow it; a directory (a junction among them)
    // is refused.
    if (!move_over(partial, path)) {
        const std::error_code ec = last_error();
        return runner::unexpected("cannot move " + path_text(partial) + " to " + path_text(path) + ": " + ec.message());
    }
    remove_partial.dismiss();
    return {};
}

std::error_code copy_to_new_file(const fs::path& from, const fs::path& to) {
    const UniqueHandle source = open_for_reading(from);
    if (!source.valid()) {
        return last_error();
    }
    UniqueHandle target = create_new(to);
    if (!target.valid()) {
        const DWORD error = GetLastError();
        if (exists_error(error)) {
            return std::make_error_code(std::errc::file_exists);
        }
        return {static_cast<int>(error), std::system_category()};
    }
    // Half a copy is no copy: the file this call made goes again.
    auto remove_target = runner::ScopeGuard([&target, &to] {
        target.reset();
        remove_file(to);
    });
    std::array<char, 64 * 1024> chunk;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(source.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) {
            return last_error();
        }
        if (got == 0) {
            break;
        }
        if (!write_all(target.get(), std::string_view(chunk.data(), got))) {
            return last_error();
        }
    }
    if (!CloseHandle(target.release())) {
        return last_error();
    }
    remove_target.dismiss();
    return {};
}

}  // namespace kivo
