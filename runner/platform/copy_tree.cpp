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
#include <utility>

#include "runner/base/scope_guard.hpp"
#include "runner/platform/unique_fd.hpp"

namespace runner::platform {

namespace {

namespace fs = std::filesystem;

std::error_code last_error() { return {errno, std::system_category()}; }

struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
// A directory stream, which owns its descriptor.
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

constexpr std::size_t chunk_size = std::size_t{1024} * 1024;
constexpr int last_suffix = 99;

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
const dirent* next_entry(DIR* dir) {
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) return nullptr;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") return entry;
    }
}

// Why an entry of this kind stays out of a copy; null for the kinds copied.
const char* kind_left_out(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFDIR:
        case S_IFREG:
        case S_IFLNK: return nullptr;
        case S_IFIFO: return "a FIFO";
        case S_IFSOCK: return "a socket";
        case S_IFCHR:
        case S_IFBLK: return "a device";
        default: return "an entry of an unknown kind";
    }
}

// Removes directory `name` in `parent` with everything in it, without
// following a link: a link is removed, never what it points to. Best effort;
// nothing deeper than a copy can go is looked into, and nothing is removed
// when `name` is no longer a directory.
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
            if (const dirent* entry = next_entry(level.dir.get())) {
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

// Writes all of `size` bytes at `offset`, through short writes.
bool write_at(int fd, const char* data, std::size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

// The data of a file: its extents outside holes, as the file system tells
// them. Where it keeps no holes, the whole file is one extent.
struct Extent {
    off_t offset;
    off_t length;
};

// A step of a copy: done, or the error that ends the copy.
using Step = Expected<void, CopyTreeError>;

// Taken braced, `{last_error(), path}`, so that errno is read before the
// path is made.
Unexpected<CopyTreeError> copy_error(CopyTreeError error) { return runner::unexpected(std::move(error)); }

// Copies one tree into an opened folder; the caller removes the folder when
// it returns an error.
class TreeCopy {
public:
    // `made` describes the folder, which the copy must not meet again
    // should it lie inside the source.
    TreeCopy(const fs::path& source, const fs::path& folder, const struct stat& made, const RunStop& stop,
             std::uint64_t budget)
        : source_(source), folder_(folder), made_(made), stop_(stop), budget_left_(budget) {}

    Step run(UniqueDir source_root, UniqueFd folder) {
        std::vector<Level> stack;
        stack.push_back({std::move(source_root), std::move(folder), {}});
        while (!stack.empty()) {
            if (stop_.requested()) return cancelled();
            Level& level = stack.back();
            const dirent* entry = next_entry(level.source.get());
            if (entry == nullptr) {
                if (errno != 0) return source_error(level.relative);
                stack.pop_back();
                continue;
            }
            const char* name = entry->d_name;
            const fs::path relative = level.relative / name;
            const int from = ::dirfd(level.source.get());
            const int to = level.target.get();
            struct stat st {};
            if (::fstatat(from, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) leave_out(relative, "it could not be examined: " + last_error().message());
                continue;
            }
            if (const char* kind = kind_left_out(st.st_mode)) {
                leave_out(relative, kind);
                continue;
            }
            Step step;
            if (S_ISDIR(st.st_mode)) {
                if (stack.size() > copy_depth_limit) {
                    leave_out(relative, "it is more than " + std::to_string(copy_depth_limit) + " directories deep");
                    continue;
                }
                std::optional<Level> child;
                step = open_directory(from, to, name, relative, child);
                // Pushed last: it moves the levels, `level` among them.
                if (child) stack.push_back(std::move(*child));
            } else if (S_ISLNK(st.st_mode)) {
                step = copy_link(from, to, name, relative, st);
            } else {
                step = copy_file(from, to, name, relative);
            }
            if (!step) return step;
        }
        return {};
    }

    std::vector<LeftOut> take_left_out() { return std::move(left_out_); }

private:
    struct Level {
        UniqueDir source;
        UniqueFd target;
        fs::path relative;  // empty for the root
    };

    // Makes the copy of a directory and opens both sides; leaves `child`
    // empty when the source cannot be opened.
    Step open_directory(int from, int to, const char* name, const fs::path& relative, std::optional<Level>& child) {
        UniqueDir source = open_dir_stream(from, name);
        if (!source) {
            if (errno != ENOENT) leave_out(relative, "it could not be opened: " + last_error().message());
            return {};
        }
        struct stat st {};
        if (::fstat(::dirfd(source.get()), &st) != 0) return source_error(relative);
        if (st.st_dev == made_.st_dev && st.st_ino == made_.st_ino) {
            leave_out(relative, "it is the copy itself");
            return {};
        }
        // Private until it has the source's bits, with the owner's all set
        // so that the copy can always write into it.
        if (::mkdirat(to, name, 0700) != 0) return target_error(relative);
        UniqueFd target = open_dir(to, name);
        if (target.get() < 0 || ::fchmod(target.get(), (st.st_mode & 0777) | 0700) != 0) {
            return target_error(relative);
        }
        child = Level{std::move(source), std::move(target), relative};
        return {};
    }

    Step copy_link(int from, int to, const char* name, const fs::path& relative, const struct stat& st) {
        // st_size is the target's length, except for links of /proc and the
        // like; a longer buffer is tried when it fills.
        std::string target(static_cast<std::size_t>(std::max<off_t>(st.st_size, 64)) + 1, '\0');
        for (;;) {
            const ssize_t n = ::readlinkat(from, name, target.data(), target.size());
            if (n < 0) {
                if (errno != ENOENT) leave_out(relative, "it could not be read: " + last_error().message());
                return {};
            }
            if (static_cast<std::size_t>(n) < target.size()) {
                target.resize(static_cast<std::size_t>(n));
                break;
            }
            target.resize(target.size() * 2);
        }
        if (::symlinkat(target.c_str(), to, name) != 0) return target_error(relative);
        return {};
    }

    Step copy_file(int from, int to, const char* name, const fs::path& relative) {
        // O_NONBLOCK: should a FIFO have taken the file's place since it was
        // examined, opening it must not wait for a writer.
        const UniqueFd in(::openat(from, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (in.get() < 0) {
            if (errno != ENOENT) leave_out(relative, "it could not be opened: " + last_error().message());
            return {};
        }
        struct stat st {};
        if (::fstat(in.get(), &st) != 0) return source_error(relative);
        if (!S_ISREG(st.st_mode)) {
            leave_out(relative, "it changed while the copy was made");
            return {};
        }
        std::vector<Extent> extents;
        std::uint64_t data = 0;
        for (off_t at = 0; at < st.st_size;) {
            const off_t start = ::lseek(in.get(), at, SEEK_DATA);
            if (start < 0) {
                // ENXIO: nothing but a hole from `at` to the end.
                if (errno == ENXIO) break;
                return source_error(relative);
            }
            const off_t end = ::lseek(in.get(), start, SEEK_HOLE);
            if (end < 0) return source_error(relative);
            const off_t data_end = std::min(end, st.st_size);
            if (data_end <= start) break;
            // Past the budget the data is only counted, for the note.
            if (data <= budget_left_) extents.push_back({start, data_end - start});
            data += static_cast<std::uint64_t>(data_end - start);
            at = data_end;
        }
        if (data > budget_left_) {
            leave_out(relative, over_budget_reason(static_cast<std::uint64_t>(st.st_size), data, budget_left_));
            return {};
        }

        const UniqueFd out(::openat(to, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out.get() < 0) return target_error(relative);
        if (!extents.empty() && buffer_.empty()) buffer_.resize(chunk_size);
        for (const Extent& extent : extents) {
            for (off_t done = 0; done < extent.length;) {
                if (stop_.requested()) return cancelled();
                const auto want =
                    static_cast<std::size_t>(std::min(extent.length - done, static_cast<off_t>(chunk_size)));
                const ssize_t n = ::pread(in.get(), buffer_.data(), want, extent.offset + done);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return source_error(relative);
                }
                // The file shrank since it was measured: its end is a hole now.
                if (n == 0) break;
                if (!write_at(out.get(), buffer_.data(), static_cast<std::size_t>(n), extent.offset + done)) {
                    return target_error(relative);
                }
                done += n;
                budget_left_ -= static_cast<std::uint64_t>(n);
            }
        }
        // The length, so that a hole at the end stays a hole; and the
        // permission bits, set after the data so the copy is never writable
        // by others meanwhile.
        if (::ftruncate(out.get(), st.st_size) != 0 || ::fchmod(out.get(), st.st_mode & 0777) != 0) {
            return target_error(relative);
        }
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
    const struct stat& made_;
    const RunStop& stop_;
    std::uint64_t budget_left_;
    std::vector<LeftOut> left_out_;
    std::vector<char> buffer_;  // one chunk, made at the first file with data
};

bool is_one_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace

Expected<CopiedTree, CopyTreeError> copy_tree(const fs::path& source, const fs::path& destination,
                                              std::string_view name, const RunStop& stop, std::uint64_t budget) {
    try {
        if (!is_one_component(name)) {
            return copy_error({std::make_error_code(std::errc::invalid_argument), destination / name});
        }
        if (stop.requested()) {
            return copy_error({std::make_error_code(std::errc::operation_canceled), destination / name});
        }
        // The destination itself is the caller's to name, and may be reached
        // through links (a temporary directory often is); what is in it is
        // never followed.
        const UniqueFd into(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (into.get() < 0) return copy_error({last_error(), destination});
        UniqueDir from = open_dir_stream(AT_FDCWD, source.c_str());
        if (!from) return copy_error({last_error(), source});
        struct stat st {};
        if (::fstat(::dirfd(from.get()), &st) != 0) return copy_error({last_error(), source});

        // mkdirat fails with EEXIST on whatever has the name, a link (even
        // a dangling one) included, and never follows it.
        std::string chosen(name);
        for (int suffix = 1; ::mkdirat(into.get(), chosen.c_str(), 0700) != 0; ++suffix) {
            if (errno != EEXIST || suffix > last_suffix) return copy_error({last_error(), destination / chosen});
            chosen = std::string(name) + '.' + std::to_string(suffix);
        }
        auto remove_folder = runner::ScopeGuard([&into, &chosen] { remove_tree(into.get(), chosen); });
        const fs::path folder = destination / chosen;
        UniqueFd target = open_dir(into.get(), chosen.c_str());
        struct stat made {};
        if (target.get() < 0 || ::fstat(target.get(), &made) != 0 ||
            ::fchmod(target.get(), (st.st_mode & 0777) | 0700) != 0) {
            return copy_error({last_error(), folder});
        }
        TreeCopy copy(source, folder, made, stop, budget);
        if (auto copied = copy.run(std::move(from), std::move(target)); !copied) {
            return runner::unexpected(std::move(copied).error());
        }
        remove_folder.dismiss();
        return CopiedTree{folder, copy.take_left_out()};
    } catch (const std::bad_alloc&) {
        return copy_error({std::make_error_code(std::errc::not_enough_memory), destination / name});
    }
}

}  // namespace runner::platform
