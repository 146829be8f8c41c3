#include "runner/platform/copy_tree.hpp"

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runner/base/scope_guard.hpp"
#include "runner/platform/temp_dir_system.hpp"
#include "runner/platform/utf16.hpp"
#include "runner/platform/windows_files.hpp"

namespace runner::platform {

namespace {

namespace fs = std::filesystem;

using windows_files::find_first;
using windows_files::is_dot_or_dot_dot;
using windows_files::last_error;
using windows_files::long_path;
using windows_files::UniqueFind;
using windows_files::UniqueHandle;

constexpr std::size_t chunk_size = std::size_t{1024} * 1024;
constexpr int last_suffix = 99;
// The most a reparse point's data can hold.
constexpr DWORD reparse_data_size = 16 * 1024;

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A link of any kind: a symbolic link, a junction, or another reparse point
// that stands for a name elsewhere. Other reparse points (files kept
// elsewhere by a cloud store, say) are files and directories as any other.
bool is_link(DWORD attributes, DWORD tag) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag);
}

// Opens the entry `path` itself, a link never followed; a directory too.
UniqueHandle open_entry(const std::wstring& path, DWORD access, DWORD flags = 0) {
    return UniqueHandle(::CreateFileW(path.c_str(), access, share_all, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr));
}

// A directory of the copy, on either side, held open while the copy is in
// it: without deletion shared, so that nobody can rename it or put a link
// in its place meanwhile, and every path under it stays where it was when
// it was checked. Win32 has no calls relative to a directory handle (as
// openat is on POSIX); holding each directory on the way is what makes the
// paths through them safe. Not a directory, or a link itself, is ELOOP's
// error, as O_NOFOLLOW gives.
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

// Which file an open handle is, across volumes.
struct Identity {
    DWORD volume = 0;
    DWORD high = 0;
    DWORD low = 0;
    bool operator==(const Identity&) const = default;
};

Expected<Identity, std::error_code> identity_of(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) return runner::unexpected(last_error());
    return Identity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// One entry of a directory as its listing gave it.
struct Entry {
    std::wstring name;
    DWORD attributes;
    DWORD tag;  // the reparse tag, for a reparse point
};

// The entries of the directory `dir` other than "." and "..", or the error
// that kept it from being read.
Expected<std::vector<Entry>, std::error_code> list(const std::wstring& dir) {
    std::vector<Entry> entries;
    WIN32_FIND_DATAW data{};
    const UniqueFind find = find_first(dir, data);
    if (!find.valid()) return runner::unexpected(last_error());
    do {
        if (!is_dot_or_dot_dot(data.cFileName))
            entries.push_back({data.cFileName, data.dwFileAttributes, data.dwReserved0});
    } while (::FindNextFileW(find.get(), &data));
    if (::GetLastError() != ERROR_NO_MORE_FILES) return runner::unexpected(last_error());
    return entries;
}

bool is_gone(const std::error_code& error) { return error == std::errc::no_such_file_or_directory; }

// The data of a file: its ranges outside holes, as the file system tells
// them for a sparse file. Any other file is one range.
struct Extent {
    std::int64_t offset;
    std::int64_t length;
};

std::vector<Extent> data_ranges(HANDLE file, std::int64_t size, bool sparse) {
    if (size == 0) return {};
    if (sparse) {
        FILE_ALLOCATED_RANGE_BUFFER whole{};
        whole.FileOffset.QuadPart = 0;
        whole.Length.QuadPart = size;
        std::vector<FILE_ALLOCATED_RANGE_BUFFER> ranges(64);
        for (;;) {
            DWORD bytes = 0;
            const BOOL done = ::DeviceIoControl(file, FSCTL_QUERY_ALLOCATED_RANGES, &whole, sizeof whole, ranges.data(),
                                                static_cast<DWORD>(ranges.size() * sizeof ranges[0]), &bytes, nullptr);
            if (!done && ::GetLastError() == ERROR_MORE_DATA) {
                ranges.resize(ranges.size() * 4);
                continue;
            }
            if (!done) break;  // no answer: the whole file is read
            std::vector<Extent> extents;
            for (std::size_t i = 0; i < bytes / sizeof ranges[0]; ++i) {
                const std::int64_t start = ranges[i].FileOffset.QuadPart;
                const std::int64_t end = std::min(start + ranges[i].Length.QuadPart, size);
                if (end > start) extents.push_back({start, end - start});
            }
            return extents;
        }
    }
    return {{0, size}};
}

bool seek(HANDLE file, std::int64_t offset) {
    LARGE_INTEGER to{};
    to.QuadPart = offset;
    return ::SetFilePointerEx(file, to, nullptr, FILE_BEGIN) != 0;
}

// A step of a copy: done, or the error that ends the copy.
using Step = Expected<void, CopyTreeError>;

Unexpected<CopyTreeError> copy_error(CopyTreeError error) { return runner::unexpected(std::move(error)); }

// Copies one tree into a made folder; the caller removes the folder when it
// returns an error.
class TreeCopy {
public:
    // `made` is the folder, which the copy must not meet again should it lie
    // inside the source.
    TreeCopy(const fs::path& source, const fs::path& folder, const Identity& made, const RunStop& stop,
             std::uint64_t budget)
        : source_(source), folder_(folder), made_(made), stop_(stop), budget_left_(budget) {}

    // Takes the source and the folder pinned.
    Step run(UniqueHandle source_pin, UniqueHandle folder_pin) {
        auto root = list(long_path(source_));
        if (!root) return copy_error({root.error(), source_});
        std::vector<Level> stack;
        stack.push_back({std::move(root).value(),
                         0,
                         long_path(source_),
                         long_path(folder_),
                         {},
                         std::move(source_pin),
                         std::move(folder_pin)});
        while (!stack.empty()) {
            if (stop_.requested()) return cancelled();
            Level& level = stack.back();
            if (level.next == level.entries.size()) {
                stack.pop_back();
                continue;
            }
            const Entry& entry = level.entries[level.next++];
            const fs::path relative = level.relative / entry.name;
            const std::wstring from = level.from + L'\\' + entry.name;
            const std::wstring to = level.to + L'\\' + entry.name;
            Step step;
            if (is_link(entry.attributes, entry.tag)) {
                step = copy_link(from, to, relative, entry.attributes);
            } else if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                if (stack.size() > copy_depth_limit) {
                    leave_out(relative, "it is more than " + std::to_string(copy_depth_limit) + " directories deep");
                    continue;
                }
                std::optional<Level> child;
                step = open_directory(from, to, relative, child);
                // Pushed last: it moves the levels, `level` among them.
                if (child) stack.push_back(std::move(*child));
            } else if ((entry.attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
                leave_out(relative, "a device");
            } else {
                step = copy_file(from, to, relative, entry.attributes);
            }
            if (!step) return step;
        }
        return {};
    }

    std::vector<LeftOut> take_left_out() { return std::move(left_out_); }

private:
    struct Level {
        std::vector<Entry> entries;
        std::size_t next;
        std::wstring from;
        std::wstring to;
        fs::path relative;  // empty for the root
        UniqueHandle from_pin;
        UniqueHandle to_pin;
    };

    // Makes the copy of a directory and lists the source; leaves `child`
    // empty when the source cannot be read.
    Step open_directory(const std::wstring& from, const std::wstring& to, const fs::path& relative,
                        std::optional<Level>& child) {
        auto from_pin = pin_directory(from);
        if (!from_pin) {
            if (!is_gone(from_pin.error()))
                leave_out(relative, "it could not be opened: " + from_pin.error().message());
            return {};
        }
        const auto identity = identity_of(from_pin->get());
        if (!identity) return copy_error({identity.error(), source_ / relative});
        if (*identity == made_) {
            leave_out(relative, "it is the copy itself");
            return {};
        }
        auto entries = list(from);
        if (!entries) {
            if (!is_gone(entries.error())) leave_out(relative, "it could not be opened: " + entries.error().message());
            return {};
        }
        // The directory's own attributes stay behind: on Windows a
        // read-only one only marks a folder for the shell.
        if (!::CreateDirectoryW(to.c_str(), nullptr)) return target_error(relative);
        auto to_pin = pin_directory(to);
        if (!to_pin) return copy_error({to_pin.error(), folder_ / relative});
        child = Level{std::move(entries).value(), 0, from, to, relative, std::move(from_pin).value(),
                      std::move(to_pin).value()};
        return {};
    }

    // A link is made again from its reparse data, the same for a symbolic
    // link and a junction; a system that refuses (a symbolic link needs a
    // privilege or developer mode) leaves it out.
    Step copy_link(const std::wstring& from, const std::wstring& to, const fs::path& relative, DWORD attributes) {
        std::vector<char> data(reparse_data_size);
        DWORD size = 0;
        {
            const UniqueHandle link = open_entry(from, FILE_READ_ATTRIBUTES);
            if (!link) return left_out_unless_gone(relative, "it could not be read: ");
            if (!::DeviceIoControl(link.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                                   static_cast<DWORD>(data.size()), &size, nullptr)) {
                leave_out(relative, "it could not be read: " + last_error().message());
                return {};
            }
        }
        const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        UniqueHandle made;
        if (directory) {
            if (!::CreateDirectoryW(to.c_str(), nullptr)) return target_error(relative);
            made = open_entry(to, GENERIC_WRITE);
        } else {
            made.reset(::CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        }
        if (!made) return target_error(relative);
        DWORD unused = 0;
        if (::DeviceIoControl(made.get(), FSCTL_SET_REPARSE_POINT, data.data(), size, nullptr, 0, &unused, nullptr)) {
            return {};
        }
        const std::error_code refused = last_error();
        made.reset();
        if (directory ? !::RemoveDirectoryW(to.c_str()) : !::DeleteFileW(to.c_str())) return target_error(relative);
        leave_out(relative, "it is a link, which the system refused to create: " + refused.message());
        return {};
    }

    // `listed` holds the attributes the listing gave: a file that is a
    // reparse point but no link (kept elsewhere by a cloud store, say) is
    // read through its reparse point; any other is opened as itself.
    Step copy_file(const std::wstring& from, const std::wstring& to, const fs::path& relative, DWORD listed) {
        const DWORD own = (listed & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? 0 : FILE_FLAG_OPEN_REPARSE_POINT;
        const UniqueHandle in(::CreateFileW(from.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                                            own | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        if (!in) return left_out_unless_gone(relative, "it could not be opened: ");
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(in.get(), &info)) return source_error(relative);
        // A directory or a link has taken the file's place since the listing.
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
            ((info.dwFileAttributes ^ listed) & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            leave_out(relative, "it changed while the copy was made");
            return {};
        }
        const std::int64_t size =
            static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
        const bool sparse = (info.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0;
        const std::vector<Extent> extents = data_ranges(in.get(), size, sparse);
        std::uint64_t data = 0;
        for (const Extent& extent : extents) data += static_cast<std::uint64_t>(extent.length);
        if (data > budget_left_) {
            leave_out(relative, over_budget_reason(static_cast<std::uint64_t>(size), data, budget_left_));
            return {};
        }

        const UniqueHandle out(
            ::CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!out) return target_error(relative);
        DWORD unused = 0;
        // A hole is left where nothing is written only in a sparse file.
        if (sparse && !::DeviceIoControl(out.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &unused, nullptr)) {
            return target_error(relative);
        }
        if (!extents.empty() && buffer_.empty()) buffer_.resize(chunk_size);
        for (const Extent& extent : extents) {
            if (!seek(in.get(), extent.offset)) return source_error(relative);
            if (!seek(out.get(), extent.offset)) return target_error(relative);
            for (std::int64_t done = 0; done < extent.length;) {
                if (stop_.requested()) return cancelled();
                const auto want = static_cast<DWORD>(std::min<std::int64_t>(extent.length - done, chunk_size));
                DWORD n = 0;
                if (!::ReadFile(in.get(), buffer_.data(), want, &n, nullptr)) return source_error(relative);
                // The file shrank since it was measured: its end is a hole now.
                if (n == 0) break;
                for (DWORD written_all = 0; written_all < n;) {
                    DWORD written = 0;
                    if (!::WriteFile(out.get(), buffer_.data() + written_all, n - written_all, &written, nullptr)) {
                        return target_error(relative);
                    }
                    written_all += written;
                }
                done += n;
                budget_left_ -= n;
            }
        }
        // The length, so that a hole at the end stays a hole; and the
        // read-only attribute, Windows' one permission bit.
        if (!seek(out.get(), size) || !::SetEndOfFile(out.get())) return target_error(relative);
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
            FILE_BASIC_INFO basic{};
            if (!::GetFileInformationByHandleEx(out.get(), FileBasicInfo, &basic, sizeof basic)) {
                return target_error(relative);
            }
            basic.FileAttributes |= FILE_ATTRIBUTE_READONLY;
            if (!::SetFileInformationByHandle(out.get(), FileBasicInfo, &basic, sizeof basic)) {
                return target_error(relative);
            }
        }
        return {};
    }

    // An entry that went away since the listing is simply not there;
    // another error leaves it out, named.
    Step left_out_unless_gone(const fs::path& relative, const char* why) {
        const std::error_code error = last_error();
        if (!is_gone(error)) leave_out(relative, why + error.message());
        return {};
    }
    void leave_out(const fs::path& relative, std::string reason) { left_out_.push_back({relative, std::move(reason)}); }
    Unexpected<CopyTreeError> source_error(const fs::path& relative) const {
        return copy_error({last_error(), source_ / relative});
    }
    Unexpected<CopyTreeError> target_error(const fs::path& relative) const {
        return copy_error({last_error(), folder_ / relative});
    }
    Unexpected<CopyTreeError> cancelled() const {
        return copy_error({std::make_error_code(std::errc::operation_canceled), folder_});
    }

    const fs::path& source_;
    const fs::path& folder_;
    const Identity& made_;
    const RunStop& stop_;
    std::uint64_t budget_left_;
    std::vector<LeftOut> left_out_;
    std::vector<char> buffer_;  // one chunk, made at the first file with data
};

// A single component: no separator of either kind, no drive or stream
// colon, and not "." or "..".
bool is_one_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

}  // namespace

Expected<CopiedTree, CopyTreeError> copy_tree(const fs::path& source, const fs::path& destination,
                                              std::string_view name, const RunStop& stop, std::uint64_t budget) {
    try {
        const fs::path wide_name(to_wide(name));
        if (!is_one_component(name)) {
            return copy_error({std::make_error_code(std::errc::invalid_argument), destination / wide_name});
        }
        if (stop.requested()) {
            return copy_error({std::make_error_code(std::errc::operation_canceled), destination / wide_name});
        }
        // The destination itself is the caller's to name, and may be reached
        // through links; what is in it is never followed.
        {
            const UniqueHandle into(::CreateFileW(long_path(destination).c_str(), FILE_READ_ATTRIBUTES, share_all,
                                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
            BY_HANDLE_FILE_INFORMATION info{};
            if (!into || !::GetFileInformationByHandle(into.get(), &info)) {
                return copy_error({last_error(), destination});
            }
            if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                return copy_error({std::make_error_code(std::errc::not_a_directory), destination});
            }
        }
        // The source is not followed either, when it is a link itself.
        auto source_pin = pin_directory(long_path(source));
        if (!source_pin) return copy_error({source_pin.error(), source});

        // CreateDirectoryW fails with ERROR_ALREADY_EXISTS on whatever has
        // the name, a link (even a dangling one) included, and never follows
        // it.
        std::wstring chosen = wide_name.native();
        for (int suffix = 1; !::CreateDirectoryW(long_path(destination / chosen).c_str(), nullptr); ++suffix) {
            const std::error_code error = last_error();
            if (error != std::errc::file_exists || suffix > last_suffix) {
                return copy_error({error, destination / chosen});
            }
            chosen = wide_name.native() + L'.' + std::to_wstring(suffix);
        }
        const fs::path folder = destination / chosen;
        auto remove_folder = runner::ScopeGuard([&folder] { detail::remove_tree(folder); });
        // Closed before the folder is removed, should the copy fail.
        auto folder_pin = pin_directory(long_path(folder));
        if (!folder_pin) return copy_error({folder_pin.error(), folder});
        const auto made = identity_of(folder_pin->get());
        if (!made) return copy_error({made.error(), folder});
        TreeCopy copy(source, folder, *made, stop, budget);
        if (auto copied = copy.run(std::move(source_pin).value(), std::move(folder_pin).value()); !copied) {
            return runner::unexpected(std::move(copied).error());
        }
        remove_folder.dismiss();
        return CopiedTree{folder, copy.take_left_out()};
    } catch (const std::bad_alloc&) {
        return copy_error({std::make_error_code(std::errc::not_enough_memory), destination / fs::path(to_wide(name))});
    }
}

}  // namespace runner::platform
