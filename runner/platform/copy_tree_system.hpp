#pragma once

// What copy_tree asks of the system, defined once per system (copy_tree.cpp,
// copy_tree_windows.cpp). The copy itself, its budget, what it leaves out
// and why, the name of its folder and the removal of a copy that failed, is
// shared (copy_tree_common.cpp). Private to the platform layer.
//
// Every call below that takes a directory works relative to it and never
// follows a link in its place: on POSIX through calls relative to an open
// descriptor, on Windows through a path whose every directory is held open
// without shared deletion while the copy is under it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "runner/base/expected.hpp"

namespace runner::platform::copy_tree_system {

// An open directory of either side of a copy; what it holds is the
// system's own.
struct DirectoryState;
struct DirectoryDeleter {
    DirectoryDeleter() = default;
    // From what std::make_unique gives.
    DirectoryDeleter(std::default_delete<DirectoryState>) noexcept {}
    void operator()(DirectoryState* state) const noexcept;
};
using Directory = std::unique_ptr<DirectoryState, DirectoryDeleter>;

// An open file of either side of a copy.
struct FileState;
struct FileDeleter {
    FileDeleter() = default;
    // From what std::make_unique gives.
    FileDeleter(std::default_delete<FileState>) noexcept {}
    void operator()(FileState* state) const noexcept;
};
using File = std::unique_ptr<FileState, FileDeleter>;

// Which directory an open one is, to tell the copy's own folder when the
// source holds it.
struct Identity {
    std::uint64_t device = 0;
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    bool operator==(const Identity&) const = default;
};

enum class Kind { directory, file, link, fifo, socket, device, unknown };

// An entry of a source directory, as its listing and examination gave it.
struct Entry {
    std::filesystem::path name;
    Kind kind = Kind::unknown;
    // The system's own description of the entry, which its calls below take
    // back (the mode on POSIX, the attributes on Windows).
    std::uint32_t attributes = 0;
    // Its size, where the examination gives one (a link's is its target's
    // length on POSIX).
    std::uint64_t size = 0;
    // Set when the entry was listed but could not be examined.
    std::error_code error;
};

// A range of a file's data, outside its holes.
struct Extent {
    std::uint64_t offset;
    std::uint64_t length;
};

// The data of a file, as map_data finds it. Past `keep_up_to` bytes the
// data is only counted, for the note that leaves the file out, so that a
// file of any number of ranges over the budget takes no memory.
struct DataMap {
    std::uint64_t keep_up_to = 0;
    std::vector<Extent> extents;
    std::uint64_t data = 0;

    void add(std::uint64_t offset, std::uint64_t length) {
        if (data <= keep_up_to) extents.push_back({offset, length});
        data += length;
    }
};

// How a call that copies or opens one entry ended, when not with what it
// was asked for: the entry is gone (and simply not in the copy), left out
// with a reason, or an error on one side ends the copy.
struct Miss {
    enum class Status { gone, left_out, source_failed, target_failed };
    Status status = Status::gone;
    std::string reason;
    std::error_code error;
};

// The entry could not be read for `why` ("it could not be opened: "):
// gone when `error` says it is no longer there, else left out with the
// error's message after `why`.
Miss unreadable(std::string_view why, const std::error_code& error);
Miss left_out(std::string reason);
Miss source_failed(const std::error_code& error);
Miss target_failed(const std::error_code& error);

// Characters that a single path component never holds, the NUL included.
std::string_view name_separators();
// `name`, UTF-8, as a path component of the system.
std::filesystem::path name_path(std::string_view name);

// The directory the copy's folder is made in, reached through links if it
// must be.
Expected<Directory, std::error_code> open_destination(const std::filesystem::path& path);
// The source's root, itself never followed when it is a link.
Expected<Directory, std::error_code> open_source(const std::filesystem::path& path);
// The directory `name` of the source directory `parent`.
Expected<Directory, std::error_code> open_source_directory(const Directory& parent, const std::filesystem::path& name);

Expected<Identity, std::error_code> identity_of(const Directory& directory);

// The next entry of a source directory other than "." and "..", or none at
// its end.
Expected<std::optional<Entry>, std::error_code> next_entry(const Directory& directory);

// Makes the directory `name` in `parent`, private to its owner, only when
// nothing at all has the name (a dangling link included): anything there
// is file_exists's error.
Expected<void, std::error_code> make_directory(const Directory& parent, const std::filesystem::path& name);
// Opens the directory that make_directory made, and gives it the
// permissions of the source directory `like`, its owner's always all set.
Expected<Directory, std::error_code> open_made_directory(const Directory& parent, const std::filesystem::path& name,
                                                         const Directory& like);

// Makes the link `entry` of `from` again in `to`; a link that cannot be
// read, or that the system refuses to make, is a Miss.
Expected<void, Miss> copy_link(const Directory& from, const Directory& to, const Entry& entry);

// A source file opened for reading, and its length.
struct SourceFile {
    File file;
    std::uint64_t size = 0;
};
// Opens the file `entry` of `directory`; what is no longer a regular file
// there is left out.
Expected<SourceFile, Miss> open_source_file(const Directory& directory, const Entry& entry);
// Adds the ranges of the file's data to `map`.
Expected<void, std::error_code> map_data(const SourceFile& source, DataMap& map);
// Creates the file `name` in `directory`, only when nothing has the name,
// ready to take the data of `like` where it is written.
Expected<File, std::error_code> create_file(const Directory& directory, const std::filesystem::path& name,
                                            const SourceFile& like);
// Reads up to `buffer.size()` bytes at `offset`: how many were read, 0 at
// the end of the file.
Expected<std::size_t, std::error_code> read_at(const File& file, std::uint64_t offset, std::span<char> buffer);
// Writes all of `data` at `offset`.
Expected<void, std::error_code> write_at(const File& file, std::uint64_t offset, std::span<const char> data);
// Gives the copy the length of `like`, so that a hole at its end stays a
// hole, and then its permissions.
Expected<void, std::error_code> finish_file(const File& file, const SourceFile& like);

// Removes the folder `name` made in `parent` (whose path is `folder`) with
// everything in it, without following a link: a link is removed, never
// what it points to. Best effort.
void remove_folder(const Directory& parent, const std::filesystem::path& name,
                   const std::filesystem::path& folder) noexcept;

}  // namespace runner::platform::copy_tree_system
