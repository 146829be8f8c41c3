#include "runner/platform/copy_tree.hpp"

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runner/platform/copy_tree_system.hpp"
#include "runner/platform/temp_dir_system.hpp"
#include "runner/platform/utf16.hpp"
#include "runner/platform/windows_files.hpp"

// What a copy of a tree asks of Windows, which has no calls relative to a
// directory: each directory on the way, on either side, is held open
// without shared deletion, so that it cannot be moved away or replaced by a
// link while the copy works under it, and the paths through it stay safe.

namespace runner::platform::copy_tree_system {

namespace {

namespace fs = std::filesystem;

using windows_files::find_first;
using windows_files::is_dot_or_dot_dot;
using windows_files::last_error;
using windows_files::long_path;
using windows_files::UniqueFind;
using windows_files::UniqueHandle;

// The most a reparse point's data can hold.
constexpr DWORD reparse_data_size = 16 * 1024;

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A link of any kind: a symbolic link, a junction, or another reparse point
// that stands for a name elsewhere. Other reparse points (files kept
// elsewhere by a cloud store, say) are files and directories as any other.
bool is_link(DWORD attributes, DWORD tag) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag);
}

Kind kind_of(DWORD attributes, DWORD tag) {
    if (is_link(attributes, tag)) return Kind::link;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Kind::directory;
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return Kind::device;
    return Kind::file;
}

// Opens the entry `path` itself, a link never followed; a directory too.
UniqueHandle open_entry(const std::wstring& path, DWORD access, DWORD flags = 0) {
    return UniqueHandle(::CreateFileW(path.c_str(), access, share_all, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr));
}

// A directory of the copy, held open while the copy is in it: without
// deletion shared, so that nobody can rename it or put a link in its place
// meanwhile. Not a directory, or a link itself, is ELOOP's error, as
// O_NOFOLLOW gives.
Expected<UniqueHandle, std::error_code> pin_directory(const std::wstring& path) {
    UniqueHandle dir(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!dir) return runner::unexpected(last_error());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(dir.get(), &info)) return runner::unexpected(last_error());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return runner::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return runner::unexpected(std::make_error_code(std::errc::not_a_directory));
    }
    return dir;
}

// The entries of the directory `dir` other than "." and "..", or the error
// that kept it from being read.
Expected<std::vector<Entry>, std::error_code> list(const std::wstring& dir) {
    std::vector<Entry> entries;
    WIN32_FIND_DATAW data{};
    const UniqueFind find = find_first(dir, data);
    if (!find.valid()) return runner::unexpected(last_error());
    do {
        if (!is_dot_or_dot_dot(data.cFileName)) {
            entries.push_back({fs::path(data.cFileName),
                               kind_of(data.dwFileAttributes, data.dwReserved0),
                               data.dwFileAttributes,
                               0,
                               {}});
        }
    } while (::FindNextFileW(find.get(), &data));
    if (::GetLastError() != ERROR_NO_MORE_FILES) return runner::unexpected(last_error());
    return entries;
}

bool seek(HANDLE file, std::uint64_t offset) {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    return ::SetFilePointerEx(file, to, nullptr, FILE_BEGIN) != 0;
}

}  // namespace

// A directory is its long path; a source directory is held and listed, a
// directory of the copy held (the destination, the caller's, is not).
struct DirectoryState {
    std::wstring path;
    UniqueHandle pin;
    std::vector<Entry> entries;
    std::size_t next = 0;

    std::wstring child(const fs::path& name) const {
        return path.ends_with(L'\\') ? path + name.native() : path + L'\\' + name.native();
    }
};

void DirectoryDeleter::operator()(DirectoryState* state) const noexcept {
    std::default_delete<DirectoryState>()(state);
}

struct FileState {
    UniqueHandle handle;
    DWORD attributes = 0;
};

void FileDeleter::operator()(FileState* state) const noexcept { std::default_delete<FileState>()(state); }

namespace {

Directory directory_of(std::wstring path, UniqueHandle pin, std::vector<Entry> entries = {}) {
    auto state = std::make_unique<DirectoryState>();
    state->path = std::move(path);
    state->pin = std::move(pin);
    state->entries = std::move(entries);
    return Directory(std::move(state));
}

File file_of(UniqueHandle handle, DWORD attributes) {
    auto state = std::make_unique<FileState>();
    state->handle = std::move(handle);
    state->attributes = attributes;
    return File(std::move(state));
}

// Holds the source directory `path` and lists it.
Expected<Directory, std::error_code> open_listed(std::wstring path) {
    auto pin = pin_directory(path);
    if (!pin) return runner::unexpected(pin.error());
    auto entries = list(path);
    if (!entries) return runner::unexpected(entries.error());
    return directory_of(std::move(path), std::move(pin).value(), std::move(entries).value());
}

}  // namespace

// A single component has no separator of either kind and no drive or
// stream colon.
std::string_view name_separators() { return {"/\\:\0", 4}; }

fs::path name_path(std::string_view name) { return fs::path(to_wide(name)); }

Expected<Directory, std::error_code> open_destination(const fs::path& path) {
    std::wstring wide = long_path(path);
    {
        const UniqueHandle into(::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        BY_HANDLE_FILE_INFORMATION info{};
        if (!into || !::GetFileInformationByHandle(into.get(), &info)) return runner::unexpected(last_error());
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            return runner::unexpected(std::make_error_code(std::errc::not_a_directory));
        }
    }
    return directory_of(std::move(wide), UniqueHandle());
}

Expected<Directory, std::error_code> open_source(const fs::path& path) { return open_listed(long_path(path)); }

Expected<Directory, std::error_code> open_source_directory(const Directory& parent, const fs::path& name) {
    return open_listed(parent->child(name));
}

Expected<Identity, std::error_code> identity_of(const Directory& directory) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(directory->pin.get(), &info)) return runner::unexpected(last_error());
    return Identity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

Expected<std::optional<Entry>, std::error_code> next_entry(const Directory& directory) {
    if (directory->next == directory->entries.size()) return std::optional<Entry>();
    return std::optional<Entry>(std::move(directory->entries[directory->next++]));
}

Expected<void, std::error_code> make_directory(const Directory& parent, const fs::path& name) {
    // CreateDirectoryW fails with ERROR_ALREADY_EXISTS on whatever has the
    // name, a link (even a dangling one) included, and never follows it.
    if (!::CreateDirectoryW(parent->child(name).c_str(), nullptr)) return runner::unexpected(last_error());
    return {};
}

// The directory's own attributes stay behind: on Windows a read-only one
// only marks a folder for the shell.
Expected<Directory, std::error_code> open_made_directory(const Directory& parent, const fs::path& name,
                                                         const Directory&) {
    std::wstring path = parent->child(name);
    auto pin = pin_directory(path);
    if (!pin) return runner::unexpected(pin.error());
    return directory_of(std::move(path), std::move(pin).value());
}

// A link is made again from its reparse data, the same for a symbolic link
// and a junction; a system that refuses (a symbolic link needs a privilege
// or developer mode) leaves it out.
Expected<void, Miss> copy_link(const Directory& from_directory, const Directory& to_directory, const Entry& entry) {
    const std::wstring from = from_directory->child(entry.name);
    const std::wstring to = to_directory->child(entry.name);
    std::vector<char> data(reparse_data_size);
    DWORD size = 0;
    {
        const UniqueHandle link = open_entry(from, FILE_READ_ATTRIBUTES);
        if (!link) return runner::unexpected(unreadable("it could not be read: ", last_error()));
        if (!::DeviceIoControl(link.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                               static_cast<DWORD>(data.size()), &size, nullptr)) {
            return runner::unexpected(left_out("it could not be read: " + last_error().message()));
        }
    }
    const bool directory = (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    UniqueHandle made;
    if (directory) {
        if (!::CreateDirectoryW(to.c_str(), nullptr)) return runner::unexpected(target_failed(last_error()));
        made = open_entry(to, GENERIC_WRITE);
    } else {
        made.reset(::CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    }
    if (!made) return runner::unexpected(target_failed(last_error()));
    DWORD unused = 0;
    if (::DeviceIoControl(made.get(), FSCTL_SET_REPARSE_POINT, data.data(), size, nullptr, 0, &unused, nullptr)) {
        return {};
    }
    const std::error_code refused = last_error();
    made.reset();
    if (directory ? !::RemoveDirectoryW(to.c_str()) : !::DeleteFileW(to.c_str())) {
        return runner::unexpected(target_failed(last_error()));
    }
    return runner::unexpected(left_out("it is a link, which the system refused to create: " + refused.message()));
}

// The entry's listed attributes tell how it is opened: a file that is a
// reparse point but no link (kept elsewhere by a cloud store, say) is read
// through its reparse point; any other is opened as itself.
Expected<SourceFile, Miss> open_source_file(const Directory& directory, const Entry& entry) {
    const DWORD listed = entry.attributes;
    const DWORD own = (listed & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? 0 : FILE_FLAG_OPEN_REPARSE_POINT;
    UniqueHandle in(::CreateFileW(directory->child(entry.name).c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                                  own | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!in) return runner::unexpected(unreadable("it could not be opened: ", last_error()));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(in.get(), &info)) return runner::unexpected(source_failed(last_error()));
    // A directory or a link has taken the file's place since the listing.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        ((info.dwFileAttributes ^ listed) & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return runner::unexpected(left_out("it changed while the copy was made"));
    }
    const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return SourceFile{file_of(std::move(in), info.dwFileAttributes), size};
}

// The ranges outside holes, as the file system tells them for a sparse
// file; any other file is one range.
Expected<void, std::error_code> map_data(const SourceFile& source, DataMap& map) {
    const auto size = static_cast<std::int64_t>(source.size);
    if (size == 0) return {};
    if ((source.file->attributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0) {
        FILE_ALLOCATED_RANGE_BUFFER whole{};
        whole.FileOffset.QuadPart = 0;
        whole.Length.QuadPart = size;
        std::vector<FILE_ALLOCATED_RANGE_BUFFER> ranges(64);
        for (;;) {
            DWORD bytes = 0;
            const BOOL done =
                ::DeviceIoControl(source.file->handle.get(), FSCTL_QUERY_ALLOCATED_RANGES, &whole, sizeof whole,
                                  ranges.data(), static_cast<DWORD>(ranges.size() * sizeof ranges[0]), &bytes, nullptr);
            if (!done && ::GetLastError() == ERROR_MORE_DATA) {
                ranges.resize(ranges.size() * 4);
                continue;
            }
            if (!done) break;  // no answer: the whole file is read
            for (std::size_t i = 0; i < bytes / sizeof ranges[0]; ++i) {
                const std::int64_t start = ranges[i].FileOffset.QuadPart;
                const std::int64_t end = std::min(start + ranges[i].Length.QuadPart, size);
                if (end > start) map.add(static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(end - start));
            }
            return {};
        }
    }
    map.add(0, source.size);
    return {};
}

Expected<File, std::error_code> create_file(const Directory& directory, const fs::path& name, const SourceFile& like) {
    UniqueHandle out(::CreateFileW(directory->child(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out) return runner::unexpected(last_error());
    DWORD unused = 0;
    // A hole is left where nothing is written only in a sparse file.
    if ((like.file->attributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0 &&
        !::DeviceIoControl(out.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &unused, nullptr)) {
        return runner::unexpected(last_error());
    }
    return file_of(std::move(out), 0);
}

Expected<std::size_t, std::error_code> read_at(const File& file, std::uint64_t offset, std::span<char> buffer) {
    DWORD n = 0;
    if (!seek(file->handle.get(), offset) ||
        !::ReadFile(file->handle.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) {
        return runner::unexpected(last_error());
    }
    return static_cast<std::size_t>(n);
}

Expected<void, std::error_code> write_at(const File& file, std::uint64_t offset, std::span<const char> data) {
    if (!seek(file->handle.get(), offset)) return runner::unexpected(last_error());
    while (!data.empty()) {
        DWORD written = 0;
        if (!::WriteFile(file->handle.get(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr)) {
            return runner::unexpected(last_error());
        }
        data = data.subspan(written);
    }
    return {};
}

// The read-only attribute is Windows' one permission bit.
Expected<void, std::error_code> finish_file(const File& file, const SourceFile& like) {
    const HANDLE out = file->handle.get();
    if (!seek(out, like.size) || !::SetEndOfFile(out)) return runner::unexpected(last_error());
    if ((like.file->attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        FILE_BASIC_INFO basic{};
        if (!::GetFileInformationByHandleEx(out, FileBasicInfo, &basic, sizeof basic)) {
            return runner::unexpected(last_error());
        }
        basic.FileAttributes |= FILE_ATTRIBUTE_READONLY;
        if (!::SetFileInformationByHandle(out, FileBasicInfo, &basic, sizeof basic)) {
            return runner::unexpected(last_error());
        }
    }
    return {};
}

void remove_folder(const Directory&, const fs::path&, const fs::path& folder) noexcept { detail::remove_tree(folder); }

}  // namespace runner::platform::copy_tree_system
