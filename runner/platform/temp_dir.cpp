// Temporary directories on POSIX systems: mkdtemp, and a removal of their
// own that walks the tree with one directory open at a time.

#include "runner/platform/temp_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "runner/base/env_names.hpp"
#include "runner/platform/temp_dir_system.hpp"
#include "runner/platform/unique_fd.hpp"

namespace runner::platform {

std::filesystem::path temp_root() {
    // getenv is safe here: nothing in this project changes its own
    // environment while threads run.
    const char* dir = std::getenv(env::tmpdir.data());
    if (dir == nullptr || *dir == '\0') return "/tmp";
    std::error_code error;
    std::filesystem::path root = std::filesystem::absolute(dir, error);
    // Without a current directory the relative name is all there is;
    // create_in reports that error.
    return error ? std::filesystem::path(dir) : root;
}

namespace detail {

Expected<std::filesystem::path::string_type, std::error_code> make_unique_dir(
    const std::filesystem::path::string_type& stem) {
    std::string name_template = stem + "XXXXXX";
    if (::mkdtemp(name_template.data()) == nullptr) {
        return runner::unexpected(std::error_code(errno, std::system_category()));
    }
    return name_template;
}

namespace {

struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// Writes `text` to standard error in as few calls as the system takes:
// straight to the descriptor, past any capture of the C++ streams, so that
// it is seen whatever runs at the moment.
void write_to_stderr(std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A path as a message shows it: its bytes, with control characters as
// \xNN so that none reaches a terminal.
void append_visible(std::string& out, std::string_view path) {
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            constexpr std::string_view digits = "0123456789abcdef";
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 0xf];
        } else {
            out += c;
        }
    }
}

bool same_file(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool out_of_descriptors(int error) noexcept { return error == EMFILE || error == ENFILE; }

// Held by a removal that ran out of descriptors, until it is done: others
// that run out as well give theirs up and wait here, so that removals that
// each hold one descriptor never keep each other from the next.
std::mutex& short_of_descriptors() {
    static std::mutex mutex;
    return mutex;
}

// Gives the owner read, write and search permission on the directory `name`
// in `at` without following a link; false when that cannot be done.
bool make_dir_accessible_at(int at, const char* name, mode_t mode) noexcept {
    const mode_t wanted = (mode & 07777) | S_IRWXU;
    if (::fchmodat(at, name, wanted, AT_SYMLINK_NOFOLLOW) == 0) return true;
    // A C library that cannot change a mode without following links: the
    // entry was a directory a moment ago, and the tools that could swap it
    // for a link have all ended by the time a sandbox is deleted.
    if (errno == ENOTSUP || errno == EOPNOTSUPP) return ::fchmodat(at, name, wanted, 0) == 0;
    return false;
}

// Deletes one directory tree. Its walk keeps one directory open at a time,
// however deep the tree, and no recursion: it reads a directory's names
// whole, deletes the entries that are not directories, goes down into each
// directory that is not empty and comes back up through "..", checking that
// it arrives where it came from. Every directory it enters gets read, write
// and search permission for its owner first (a tool may leave a read-only
// module cache or a directory of mode 000); symbolic links are deleted as
// the links they are, never followed. What cannot be deleted is reported on
// standard error, the first few entries by path and reason, so that nothing
// is left silently.
class TreeRemoval {
public:
    explicit TreeRemoval(std::string top) : top_(std::move(top)) {}

    void run() {
        struct stat top_status {};
        if (::lstat(top_.c_str(), &top_status) != 0) {
            if (errno != ENOENT) report(top_, errno);
            return;
        }
        if (!S_ISDIR(top_status.st_mode)) {
            // The directory itself was replaced, by a link say: the link
            // goes, what it names stays.
            if (::unlink(top_.c_str()) != 0 && errno != ENOENT) report(top_, errno);
            return;
        }
        const auto open_top = [&] { return ::open(top_.c_str(), directory_flags); };
        int fd = open_with_room(open_top);
        if (fd < 0 && errno == EACCES && make_dir_accessible_at(AT_FDCWD, top_.c_str(), top_status.st_mode)) {
            fd = open_with_room(open_top);
        }
        if (fd < 0) {
            if (errno != ENOENT) report(top_, errno);
            return;
        }
        if (!enter(UniqueFd(fd), top_status, {})) {
            return;
        }
        while (!levels_.empty()) {
            Level& level = levels_.back();
            if (level.entries.empty()) {
                if (!leave()) return;
                continue;
            }
            Entry entry = std::move(level.entries.back());
            level.entries.pop_back();
            delete_entry(std::move(entry));
        }
        finish();
    }

private:
    struct Entry {
        std::string name;
        unsigned char type;  // d_type: DT_DIR, DT_UNKNOWN or another
    };

    // A directory on the way down: which one it is, its name in its
    // parent, and the entries not yet handled.
    struct Level {
        struct stat status;
        std::string name;
        std::vector<Entry> entries;
        bool kept_something = false;  // an entry in it could not be deleted
    };

    // -1, which every call refuses, while no directory is open.
    int current_fd() const noexcept { return current_ ? ::dirfd(current_.get()) : -1; }

    // Opens a directory through `open`, which opens it relative to
    // current_fd(). When the process is out of descriptors, this removal
    // gives up its own, waits for its turn among removals short of them and
    // finds its place again from the top; should descriptors still be
    // short, it looks again every few milliseconds (nothing signals that one
    // was freed), for a few seconds at most.
    template <class Open>
    int open_with_room(Open open) {
        constexpr auto pause = std::chrono::milliseconds(5);
        constexpr int attempts = 1000;
        for (int attempt = 0;; ++attempt) {
            const int fd = open();
            if (fd >= 0 || !out_of_descriptors(errno)) return fd;
            if (!short_lock_.owns_lock()) {
                current_.reset();
                short_lock_ = std::unique_lock(short_of_descriptors());
                if (!reopen_current()) return -1;
                continue;
            }
            if (attempt >= attempts) return fd;
            std::this_thread::sleep_for(pause);
        }
    }

    // Opens the current directory again, from the top down through the
    // names of the levels, each checked to be the directory it was.
    bool reopen_current() {
        if (levels_.empty()) return true;
        UniqueFd fd;
        for (std::size_t i = 0; i < levels_.size(); ++i) {
            const int at = i == 0 ? AT_FDCWD : fd.get();
            const char* name = i == 0 ? top_.c_str() : levels_[i].name.c_str();
            int opened = -1;
            for (int attempt = 0; attempt < 1000; ++attempt) {
                opened = ::openat(at, name, directory_flags);
                if (opened >= 0 || !out_of_descriptors(errno)) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            struct stat status {};
            if (opened < 0 || ::fstat(opened, &status) != 0 || !same_file(status, levels_[i].status)) {
                const int error = opened < 0 ? errno : 0;
                if (opened >= 0) ::close(opened);
                abandon(error);
                return false;
            }
            fd.reset(opened);
        }
        DIR* stream = ::fdopendir(fd.get());
        if (stream == nullptr) {
            abandon(errno);
            return false;
        }
        (void)fd.release();
        current_.reset(stream);
        return true;
    }

    // The walk cannot go on: the whole tree is reported as left.
    void abandon(int error) {
        const std::string path = path_of({});
        levels_.clear();
        current_.reset();
        if (error != 0) {
            report(path, "its place was lost: " + std::system_category().message(error), error);
        } else {
            report(path, "it was moved while being deleted", 0);
        }
        top_kept_something_ = true;
        abandoned_ = true;
    }

    std::string path_of(std::string_view name) const {
        std::string path = top_;
        for (std::size_t i = 1; i < levels_.size(); ++i) {
            path += '/';
            path += levels_[i].name;
        }
        if (!name.empty()) {
            path += '/';
            path += name;
        }
        return path;
    }

    void report(const std::string& path, int error) { report(path, std::system_category().message(error), error); }

    void report(const std::string& path, const std::string& reason, int error) {
        // After the walk was abandoned, what fails only follows from that.
        if (abandoned_) return;
        if (!levels_.empty()) levels_.back().kept_something = true;
        if (++failures_ > shown_failures) return;
        std::string line = "warning: cannot delete ";
        append_visible(line, path);
        line += ": " + reason;
        if (error != 0) line += " (os error " + std::to_string(error) + ")";
        line += '\n';
        write_to_stderr(line);
    }

    // Takes `fd`, the directory whose status was `status` before it was
    // opened, as the current one: checks that it is still that directory,
    // makes it writable and searchable, and reads its names.
    bool enter(UniqueFd fd, const struct stat& status, std::string name) {
        struct stat opened {};
        if (::fstat(fd.get(), &opened) != 0) {
            report(path_of(name), errno);
            return false;
        }
        if (!same_file(opened, status)) {
            report(path_of(name), "it was replaced while being deleted", 0);
            return false;
        }
        if ((opened.st_mode & S_IRWXU) != S_IRWXU) {
            // Best effort: an entry that still cannot go is reported.
            (void)::fchmod(fd.get(), (opened.st_mode & 07777) | S_IRWXU);
        }
        DIR* stream = ::fdopendir(fd.get());
        if (stream == nullptr) {
            report(path_of(name), errno);
            return false;
        }
        (void)fd.release();
        current_.reset(stream);
        Level level{opened, std::move(name), {}, false};
        errno = 0;
        while (const dirent* entry = ::readdir(stream)) {
            const std::string_view entry_name = entry->d_name;
            if (entry_name != "." && entry_name != "..") {
                level.entries.push_back(Entry{std::string(entry_name), entry->d_type});
            }
            errno = 0;
        }
        const int read_error = errno;
        levels_.push_back(std::move(level));
        if (read_error != 0) report(path_of({}), read_error);
        return true;
    }

    void delete_entry(Entry entry) {
        const int at = current_fd();
        const char* name = entry.name.c_str();
        if (entry.type != DT_DIR && entry.type != DT_UNKNOWN) {
            if (::unlinkat(at, name, 0) == 0 || errno == ENOENT) return;
            // Linux says EISDIR for a directory, POSIX allows EPERM: it is
            // looked at below.
            if (errno != EISDIR && errno != EPERM) {
                report(path_of(entry.name), errno);
                return;
            }
        }
        struct stat status {};
        if (::fstatat(at, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) report(path_of(entry.name), errno);
            return;
        }
        if (!S_ISDIR(status.st_mode)) {
            if (::unlinkat(at, name, 0) != 0 && errno != ENOENT) report(path_of(entry.name), errno);
            return;
        }
        // An empty directory goes at once, whatever its own mode.
        if (::unlinkat(at, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return;
        if (errno != ENOTEMPTY && errno != EEXIST) {
            report(path_of(entry.name), errno);
            return;
        }
        const auto open_entry = [&] { return ::openat(current_fd(), name, directory_flags); };
        int fd = open_with_room(open_entry);
        if (fd < 0 && errno == EACCES && make_dir_accessible_at(current_fd(), name, status.st_mode)) {
            fd = open_with_room(open_entry);
        }
        if (fd < 0) {
            if (errno != ENOENT) report(path_of(entry.name), errno);
            return;
        }
        // Down one level: the parent is closed, and found again through
        // ".." on the way back.
        (void)enter(UniqueFd(fd), status, std::move(entry.name));
    }

    // The current directory is done with: back up to its parent, which
    // deletes it. False when the way back is lost.
    bool leave() {
        if (levels_.size() == 1) {
            top_kept_something_ = levels_.back().kept_something;
            levels_.clear();
            current_.reset();
            return true;
        }
        const int parent_fd = open_with_room([&] { return ::openat(current_fd(), "..", directory_flags); });
        const int open_error = errno;
        Level done = std::move(levels_.back());
        levels_.pop_back();
        current_.reset();
        if (parent_fd < 0) {
            report(path_of({}), "its way back up is lost: " + std::system_category().message(open_error), open_error);
            levels_.clear();
            return false;
        }
        UniqueFd parent(parent_fd);
        struct stat status {};
        if (::fstat(parent.get(), &status) != 0 || !same_file(status, levels_.back().status)) {
            report(path_of({}), "it was moved while being deleted", 0);
            levels_.clear();
            return false;
        }
        DIR* stream = ::fdopendir(parent.get());
        if (stream == nullptr) {
            report(path_of({}), errno);
            levels_.clear();
            return false;
        }
        (void)parent.release();
        current_.reset(stream);
        if (done.kept_something) {
            // What is left inside has been reported.
            levels_.back().kept_something = true;
        } else if (::unlinkat(current_fd(), done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            report(path_of(done.name), errno);
        }
        return true;
    }

    void finish() {
        if (!top_kept_something_ && ::rmdir(top_.c_str()) != 0 && errno != ENOENT) {
            report(top_, errno);
        }
        if (failures_ > shown_failures) {
            std::string line = "warning: " + std::to_string(failures_ - shown_failures) + " more entries under ";
            append_visible(line, top_);
            line += " could not be deleted\n";
            write_to_stderr(line);
        }
    }

    static constexpr int shown_failures = 10;

    std::string top_;
    std::vector<Level> levels_;
    DirStream current_;
    std::unique_lock<std::mutex> short_lock_;
    bool top_kept_something_ = false;
    bool abandoned_ = false;
    int failures_ = 0;
};

}  // namespace

void remove_tree(const std::filesystem::path& dir) noexcept {
    try {
        TreeRemoval(dir.native()).run();
    } catch (const std::bad_alloc&) {
        write_to_stderr("warning: cannot delete ");
        write_to_stderr(dir.native());
        write_to_stderr(": out of memory\n");
    }
}

}  // namespace detail

}  // namespace runner::platform
