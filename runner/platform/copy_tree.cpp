#include "runner/platform/copy_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runner/platform/copy_tree_system.hpp"
#include "runner/platform/unique_fd.hpp"

// What a copy of a tree asks of a POSIX system: everything is done
// relative to directories opened without following links, each entry
// created exclusively.

namespace runner::platform::copy_tree_system {

namespace {

namespace fs = std::filesystem;

std::error_code last_error() { return {errno, std::system_category()}; }

struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
// A directory stream, which owns its descriptor.
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// Every descriptor below is opened this way: a link where a directory
// should be fails with ELOOP instead of being followed.
constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

UniqueFd open_dir(int parent, const char* name) { return UniqueFd(::openat(parent, name, dir_flags)); }

// The entries of directory `name` in `parent`; null with errno set when it
// cannot be opened.
UniqueDir open_dir_stream(int parent, const char* name) {
    UniqueFd fd = open_dir(parent, name);
    if (fd.get() < 0) return nullptr;
    UniqueDir dir(::fdopendir(fd.get()));
    if (dir) fd.release();
    return dir;
}

// The next entry other than "." and "..": null at the end, and with errno
// set on an error.
const dirent* read_entry(DIR* dir) {
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) return nullptr;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") return entry;
    }
}

Kind kind_of(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFDIR: return Kind::directory;
        case S_IFREG: return Kind::file;
        case S_IFLNK: return Kind::link;
        case S_IFIFO: return Kind::fifo;
        case S_IFSOCK: return Kind::socket;
        case S_IFCHR:
        case S_IFBLK: return Kind::device;
        default: return Kind::unknown;
    }
}

// Removes directory `name` in `parent` with everything in it, without
// following a link. Nothing deeper than a copy can go is looked into, and
// nothing is removed when `name` is no longer a directory.
void remove_tree(int parent, const std::string& name) noexcept {
    try {
        struct Level {
            UniqueDir dir;
            std::string name;
            bool read_again = true;
        };
        std::vector<Level> stack;
        UniqueDir top = open_dir_stream(parent, name.c_str());
        if (!top) return;
        stack.push_back({std::move(top), name});
        while (!stack.empty()) {
            Level& level = stack.back();
            const int fd = ::dirfd(level.dir.get());
            if (const dirent* entry = read_entry(level.dir.get())) {
                // Linux refuses to unlink a directory with EISDIR.
                if (::unlinkat(fd, entry->d_name, 0) != 0 && errno == EISDIR && stack.size() <= copy_depth_limit) {
                    if (UniqueDir child = open_dir_stream(fd, entry->d_name)) {
                        // Moves the levels, `level` among them.
                        stack.push_back({std::move(child), entry->d_name});
                    }
                }
                continue;
            }
            const int parent_fd = stack.size() == 1 ? parent : ::dirfd(stack[stack.size() - 2].dir.get());
            // A file system may skip entries of a directory read while it
            // changes; one more pass finds them.
            if (::unlinkat(parent_fd, level.name.c_str(), AT_REMOVEDIR) != 0 && errno == ENOTEMPTY &&
                std::exchange(level.read_again, false)) {
                ::rewinddir(level.dir.get());
                continue;
            }
            stack.pop_back();
        }
    } catch (const std::bad_alloc&) {
        // A leftover folder is the lesser harm.
    }
}

}  // namespace

// A source directory is a stream, a directory of the copy a descriptor.
struct DirectoryState {
    UniqueDir stream;
    UniqueFd fd;
    // What fstat said of it, once asked.
    mutable std::optional<struct stat> status;

    int descriptor() const { return stream ? ::dirfd(stream.get()) : fd.get(); }
};

void DirectoryDeleter::operator()(DirectoryState* state) const noexcept {
    std::default_delete<DirectoryState>()(state);
}

struct FileState {
    UniqueFd fd;
    mode_t mode = 0;
};

void FileDeleter::operator()(FileState* state) const noexcept { std::default_delete<FileState>()(state); }

namespace {

Expected<const struct stat*, std::error_code> status_of(const DirectoryState& directory) {
    if (!directory.status) {
        struct stat st {};
        if (::fstat(directory.descriptor(), &st) != 0) return runner::unexpected(last_error());
        directory.status = st;
    }
    return &*directory.status;
}

File file_of(UniqueFd fd, mode_t mode) {
    auto state = std::make_unique<FileState>();
    state->fd = std::move(fd);
    state->mode = mode;
    return File(std::move(state));
}

Directory directory_of(UniqueFd fd) {
    auto state = std::make_unique<DirectoryState>();
    state->fd = std::move(fd);
    return Directory(std::move(state));
}

Expected<Directory, std::error_code> stream_of(int parent, const char* name) {
    UniqueDir stream = open_dir_stream(parent, name);
    if (!stream) return runner::unexpected(last_error());
    auto state = std::make_unique<DirectoryState>();
    state->stream = std::move(stream);
    return Directory(std::move(state));
}

}  // namespace

std::string_view name_separators() { return {"/\0", 2}; }

fs::path name_path(std::string_view name) { return fs::path(std::string(name)); }

Expected<Directory, std::error_code> open_destination(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return runner::unexpected(last_error());
    return directory_of(std::move(fd));
}

Expected<Directory, std::error_code> open_source(const fs::path& path) {
    auto directory = stream_of(AT_FDCWD, path.c_str());
    // Its permissions are the copy's folder's: asked now, before the folder
    // is made.
    if (directory) {
        if (auto status = status_of(**directory); !status) return runner::unexpected(status.error());
    }
    return directory;
}

Expected<Directory, std::error_code> open_source_directory(const Directory& parent, const fs::path& name) {
    return stream_of(parent->descriptor(), name.c_str());
}

Expected<Identity, std::error_code> identity_of(const Directory& directory) {
    const auto status = status_of(*directory);
    if (!status) return runner::unexpected(status.error());
    return Identity{static_cast<std::uint64_t>((*status)->st_dev), static_cast<std::uint64_t>((*status)->st_ino), 0};
}

Expected<std::optional<Entry>, std::error_code> next_entry(const Directory& directory) {
    const dirent* read = read_entry(directory->stream.get());
    if (read == nullptr) {
        if (errno != 0) return runner::unexpected(last_error());
        return std::optional<Entry>();
    }
    Entry entry;
    entry.name = read->d_name;
    struct stat st {};
    if (::fstatat(directory->descriptor(), read->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        entry.error = last_error();
    } else {
        entry.kind = kind_of(st.st_mode);
        entry.attributes = st.st_mode;
        entry.size = static_cast<std::uint64_t>(st.st_size);
    }
    return std::optional<Entry>(std::move(entry));
}

Expected<void, std::error_code> make_directory(const Directory& parent, const fs::path& name) {
    // mkdirat fails with EEXIST on whatever has the name, a link (even a
    // dangling one) included, and never follows it.
    if (::mkdirat(parent->descriptor(), name.c_str(), 0700) != 0) return runner::unexpected(last_error());
    return {};
}

Expected<Directory, std::error_code> open_made_directory(const Directory& parent, const fs::path& name,
                                                         const Directory& like) {
    const auto status = status_of(*like);
    if (!status) return runner::unexpected(status.error());
    UniqueFd fd = open_dir(parent->descriptor(), name.c_str());
    // Private until it has the source's bits, with the owner's all set so
    // that the copy can always write into it.
    if (fd.get() < 0 || ::fchmod(fd.get(), ((*status)->st_mode & 0777) | 0700) != 0) {
        return runner::unexpected(last_error());
    }
    return directory_of(std::move(fd));
}

Expected<void, Miss> copy_link(const Directory& from, const Directory& to, const Entry& entry) {
    // The size examined is the target's length, except for links of /proc
    // and the like; a longer buffer is tried when it fills.
    std::string target(static_cast<std::size_t>(std::max<std::uint64_t>(entry.size, 64)) + 1, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(from->descriptor(), entry.name.c_str(), target.data(), target.size());
        if (n < 0) return runner::unexpected(unreadable("it could not be read: ", last_error()));
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            break;
        }
        target.resize(target.size() * 2);
    }
    if (::symlinkat(target.c_str(), to->descriptor(), entry.name.c_str()) != 0) {
        return runner::unexpected(target_failed(last_error()));
    }
    return {};
}

Expected<SourceFile, Miss> open_source_file(const Directory& directory, const Entry& entry) {
    // O_NONBLOCK: should a FIFO have taken the file's place since it was
    // examined, opening it must not wait for a writer.
    UniqueFd fd(::openat(directory->descriptor(), entry.name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return runner::unexpected(unreadable("it could not be opened: ", last_error()));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return runner::unexpected(source_failed(last_error()));
    if (!S_ISREG(st.st_mode)) return runner::unexpected(left_out("it changed while the copy was made"));
    return SourceFile{file_of(std::move(fd), st.st_mode), static_cast<std::uint64_t>(st.st_size)};
}

Expected<void, std::error_code> map_data(const SourceFile& source, DataMap& map) {
    const int fd = source.file->fd.get();
    const auto size = static_cast<off_t>(source.size);
    for (off_t at = 0; at < size;) {
        const off_t start = ::lseek(fd, at, SEEK_DATA);
        if (start < 0) {
            // ENXIO: nothing but a hole from `at` to the end.
            if (errno == ENXIO) break;
            return runner::unexpected(last_error());
        }
        const off_t end = ::lseek(fd, start, SEEK_HOLE);
        if (end < 0) return runner::unexpected(last_error());
        const off_t data_end = std::min(end, size);
        if (data_end <= start) break;
        map.add(static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(data_end - start));
        at = data_end;
    }
    return {};
}

Expected<File, std::error_code> create_file(const Directory& directory, const fs::path& name, const SourceFile&) {
    UniqueFd fd(
        ::openat(directory->descriptor(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return runner::unexpected(last_error());
    return file_of(std::move(fd), 0);
}

Expected<std::size_t, std::error_code> read_at(const File& file, std::uint64_t offset, std::span<char> buffer) {
    for (;;) {
        const ssize_t n = ::pread(file->fd.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return runner::unexpected(last_error());
    }
}

Expected<void, std::error_code> write_at(const File& file, std::uint64_t offset, std::span<const char> data) {
    // Through short writes.
    while (!data.empty()) {
        const ssize_t n = ::pwrite(file->fd.get(), data.data(), data.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return runner::unexpected(last_error());
        }
        if (n == 0) return runner::unexpected(std::error_code(EIO, std::system_category()));
        data = data.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

Expected<void, std::error_code> finish_file(const File& file, const SourceFile& like) {
    // The permission bits are set after the data, so that the copy is never
    // writable by others meanwhile.
    if (::ftruncate(file->fd.get(), static_cast<off_t>(like.size)) != 0 ||
        ::fchmod(file->fd.get(), like.file->mode & 0777) != 0) {
        return runner::unexpected(last_error());
    }
    return {};
}

void remove_folder(const Directory& parent, const fs::path& name, const fs::path&) noexcept {
    remove_tree(parent->descriptor(), name.native());
}

}  // namespace runner::platform::copy_tree_system
