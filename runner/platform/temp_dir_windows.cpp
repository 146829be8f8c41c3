// Temporary directories on Windows: CreateDirectoryW under a name with
// random letters, and a removal of our own that never follows a link.

#include "runner/platform/temp_dir.hpp"

#include <array>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "runner/platform/temp_dir_system.hpp"
#include "runner/platform/windows_files.hpp"

namespace runner::platform {

namespace {

using windows_files::find_first;
using windows_files::is_dot_or_dot_dot;
using windows_files::is_real_directory;
using windows_files::last_error;
using windows_files::long_path;
using windows_files::random_name_part;
using windows_files::UniqueFind;
using windows_files::UniqueHandle;

// Takes the read-only attribute off the entry `path` itself (a link's own,
// never its target's), so that it can be deleted.
void clear_read_only(const std::wstring& path) {
    const UniqueHandle entry(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                           nullptr));
    if (!entry) return;
    FILE_BASIC_INFO info{};
    if (!::GetFileInformationByHandleEx(entry.get(), FileBasicInfo, &info, sizeof info)) return;
    info.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    // Zero would mean "leave as it is"; an entry with no other attribute
    // says so.
    if (info.FileAttributes == 0) info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    ::SetFileInformationByHandle(entry.get(), FileBasicInfo, &info, sizeof info);
}

// Removes one entry that is not a real directory: a file, or a link of any
// kind, itself. RemoveDirectoryW takes a link that stands for a directory,
// DeleteFileW the rest; neither follows it.
void remove_entry(const std::wstring& path, DWORD attributes) {
    const auto remove = [&] {
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ::RemoveDirectoryW(path.c_str())
                                                            : ::DeleteFileW(path.c_str());
    };
    if (remove()) return;
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 && ::GetLastError() == ERROR_ACCESS_DENIED) {
        clear_read_only(path);
        remove();
    }
}

}  // namespace

std::filesystem::path temp_root() {
    // The system's choice: TMP, TEMP, USERPROFILE or the Windows directory,
    // absolute and ending in a backslash, which is dropped so that the
    // directories made in it have it as their parent_path().
    std::array<wchar_t, MAX_PATH + 2> buffer{};
    const DWORD length = ::GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0 || length >= buffer.size()) return std::filesystem::path(L"C:\\Windows\\Temp");
    std::wstring root(buffer.data(), length);
    if (root.size() > 3 && (root.back() == L'\\' || root.back() == L'/')) root.pop_back();
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(root, error);
    return error ? std::filesystem::path(root) : absolute;
}

namespace detail {

void remove_tree(const std::filesystem::path& dir) noexcept {
    try {
        // A directory is listed once, on the way down; on the way back up
        // it is empty, unless something else wrote into it meanwhile, and
        // is removed.
        struct Level {
            std::wstring path;
            DWORD attributes;
            bool listed = false;
        };
        const std::wstring root = long_path(dir);
        const DWORD root_attributes = ::GetFileAttributesW(root.c_str());
        if (!is_real_directory(root_attributes)) return;
        std::vector<Level> stack{{root, root_attributes}};
        while (!stack.empty()) {
            if (stack.back().listed) {
                const Level& level = stack.back();
                remove_entry(level.path, level.attributes);
                stack.pop_back();
                continue;
            }
            stack.back().listed = true;
            const std::wstring path = stack.back().path;
            WIN32_FIND_DATAW data{};
            const UniqueFind find = find_first(path, data);
            if (!find.valid()) continue;
            do {
                if (is_dot_or_dot_dot(data.cFileName)) continue;
                std::wstring child = path + L'\\' + data.cFileName;
                if (is_real_directory(data.dwFileAttributes)) {
                    stack.push_back({std::move(child), data.dwFileAttributes});
                } else {
                    remove_entry(child, data.dwFileAttributes);
                }
            } while (::FindNextFileW(find.get(), &data));
        }
    } catch (const std::bad_alloc&) {
        // A leftover directory is the lesser harm here.
    }
}

Expected<std::filesystem::path::string_type, std::error_code> make_unique_dir(
    const std::filesystem::path::string_type& stem) {
    for (int attempt = 0;; ++attempt) {
        std::wstring name = stem + random_name_part(6);
        if (::CreateDirectoryW(long_path(name).c_str(), nullptr)) return name;
        const std::error_code error = last_error();
        if (error != std::errc::file_exists || attempt == 99) return runner::unexpected(error);
    }
}

}  // namespace detail

}  // namespace runner::platform
