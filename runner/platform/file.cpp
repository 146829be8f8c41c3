#include "runner/platform/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <optional>
#include <random>
#include <utility>

#include "runner/platform/partial_files.hpp"
#include "runner/platform/unique_fd.hpp"

namespace runner::platform {

namespace {

// The C streams set errno on failure on this platform; a failure must never
// read as success, so a missing errno becomes EIO.
std::error_code last_error() { return {errno != 0 ? errno : EIO, std::system_category()}; }

// Writes `pieces` to `fd` whole and closes it; the error of any write or of
// the close.
Expected<void, std::error_code> write_fd(UniqueFd fd, std::span<const std::string_view> pieces) {
    for (const std::string_view piece : pieces) {
        for (std::string_view left = piece; !left.empty();) {
            const ssize_t written = ::write(fd.get(), left.data(), left.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                return runner::unexpected(last_error());
            }
            left.remove_prefix(static_cast<std::size_t>(written));
        }
    }
    if (::close(fd.release()) != 0 && errno != EINTR) return runner::unexpected(last_error());
    return {};
}

// Where replace_file writes `path`: every symbolic link followed to the
// file it names, so that a link stays a link.
struct ReplaceTarget {
    std::filesystem::path path;
    // A device, a FIFO or a socket: written in place, never replaced.
    bool through = false;
    // The existing file's permissions, which the new one keeps; none for a
    // new file, which gets 0666 less the umask as any new file does.
    std::optional<mode_t> mode;
};

Expected<ReplaceTarget, std::error_code> replace_target(const std::filesystem::path& path) {
    constexpr int max_links = 40;  // as the system's own path walk allows
    std::filesystem::path at = path;
    for (int links = 0;; ++links) {
        struct stat status {};
        if (::lstat(at.c_str(), &status) != 0) {
            if (errno == ENOENT) return ReplaceTarget{at, false, std::nullopt};
            return runner::unexpected(last_error());
        }
        if (S_ISLNK(status.st_mode)) {
            if (links == max_links) return runner::unexpected(std::error_code(ELOOP, std::system_category()));
            std::error_code error;
            const std::filesystem::path link = std::filesystem::read_symlink(at, error);
            if (error) return runner::unexpected(error);
            at = link.is_absolute() ? link : at.parent_path() / link;
            continue;
        }
        if (S_ISDIR(status.st_mode)) return runner::unexpected(std::error_code(EISDIR, std::system_category()));
        if (S_ISREG(status.st_mode)) return ReplaceTarget{at, false, status.st_mode & 0777};
        return ReplaceTarget{at, true, std::nullopt};
    }
}

// A new file of an unpredictable name beside the one it will replace,
// deleted unless renamed over it.
class PartialFile {
public:
    // A new file gets `new_mode` less the umask.
    static Expected<PartialFile, std::error_code> create(const ReplaceTarget& target, mode_t new_mode = 0666) {
        // Made private first when the permissions to keep are known, so
        // that it is never more open than the file it replaces.
        const mode_t mode = target.mode ? 0600 : new_mode;
        for (int attempt = 0;; ++attempt) {
            std::string name = target.path.native() + '.' + random_letters();
            auto fd = detail::partial_files().create(
                [&name, mode]() -> Expected<UniqueFd, std::error_code> {
                    errno = 0;
                    UniqueFd made(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
                    if (made.get() < 0) return runner::unexpected(last_error());
                    return made;
                },
                name);
            if (!fd) {
                if (fd.error() == std::errc::file_exists && attempt < 100) continue;
                return runner::unexpected(fd.error());
            }
            PartialFile file(std::move(name), std::move(fd).value());
            if (target.mode && ::fchmod(file.fd_.get(), *target.mode) != 0) return runner::unexpected(last_error());
            return file;
        }
    }

    PartialFile(PartialFile&& other) noexcept : name_(std::exchange(other.name_, {})), fd_(std::move(other.fd_)) {}
    PartialFile& operator=(PartialFile&&) = delete;
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    ~PartialFile() {
        if (name_.empty()) return;
        ::unlink(name_.c_str());
        detail::partial_files().forget(name_);
    }

    UniqueFd take_fd() noexcept { return std::move(fd_); }

    Expected<void, std::error_code> rename_over(const std::filesystem::path& target) {
        if (::rename(name_.c_str(), target.c_str()) != 0) return runner::unexpected(last_error());
        detail::partial_files().forget(std::exchange(name_, {}));
        return {};
    }

private:
    PartialFile(std::string name, UniqueFd fd) noexcept : name_(std::move(name)), fd_(std::move(fd)) {}

    static std::string random_letters() {
        constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::random_device source;
        std::uint64_t bits = (std::uint64_t{source()} << 32) | source();
        std::string name(6, ' ');
        for (char& c : name) {
            c = letters[bits % letters.size()];
            bits /= letters.size();
        }
        return name;
    }

    std::string name_;
    UniqueFd fd_;
};

}  // namespace

struct MemoryStream::Writer {
    static ssize_t append(void* self, const char* data, std::size_t size);
};

MemoryStream::MemoryStream() {
    cookie_io_functions_t functions{};
    functions.write = &Writer::append;
    stream_.reset(::fopencookie(this, "w", functions));
    if (!stream_) open_error_ = std::error_code(errno, std::generic_category());
}

ssize_t MemoryStream::Writer::append(void* self, const char* data, std::size_t size) {
    auto& blocks = static_cast<MemoryStream*>(self)->blocks_;
    try {
        for (std::size_t left = size; left > 0;) {
            if (blocks.empty() || blocks.back().size() == block_size) {
                blocks.emplace_back().reserve(block_size);
            }
            std::string& block = blocks.back();
            const std::size_t taken = std::min(left, block_size - block.size());
            block.append(data, taken);
            data += taken;
            left -= taken;
        }
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    return static_cast<ssize_t>(size);
}

std::string MemoryStream::text() {
    std::string text;
    for (const std::string_view piece : pieces()) text += piece;
    return text;
}

std::vector<std::string_view> MemoryStream::pieces() {
    if (stream_) std::fflush(stream_.get());
    return {blocks_.begin(), blocks_.end()};
}

Expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
    errno = 0;
    const UniqueFile file(std::fopen(path.c_str(), "rbe"));
    if (!file) return runner::unexpected(last_error());
    std::string bytes;
    std::array<char, std::size_t{16} * 1024> chunk;  // read into, never cleared
    for (;;) {
        const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), file.get());
        bytes.append(chunk.data(), n);
        if (n < chunk.size()) {
            if (std::ferror(file.get()) != 0) return runner::unexpected(last_error());
            return bytes;
        }
    }
}

Expected<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view bytes) {
    errno = 0;
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666));
    if (fd.get() < 0) return runner::unexpected(last_error());
    return write_fd(std::move(fd), std::span(&bytes, 1));
}

Expected<void, std::error_code> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
    errno = 0;
    // O_EXCL with O_CREAT also refuses a symbolic link, dangling or not.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) return runner::unexpected(last_error());
    return write_fd(std::move(fd), std::span(&bytes, 1));
}

Expected<void, std::error_code> write_new_file(const std::filesystem::path& path, std::string_view bytes,
                                               FileMode mode) {
    errno = 0;
    // O_EXCL with O_CREAT also refuses a symbolic link, dangling or not.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode.bits)));
    if (fd.get() < 0) return runner::unexpected(last_error());
    auto written = write_fd(std::move(fd), std::span(&bytes, 1));
    // Half a file is none: the one made here goes again.
    if (!written) ::unlink(path.c_str());
    return written;
}

Expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view bytes) {
    return replace_file(path, std::span(&bytes, 1));
}

Expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view bytes, FileMode mode) {
    errno = 0;
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        return runner::unexpected(std::error_code(EISDIR, std::system_category()));
    }
    auto temp = PartialFile::create(ReplaceTarget{path, false, std::nullopt}, static_cast<mode_t>(mode.bits));
    if (!temp) return runner::unexpected(temp.error());
    const std::span<const std::string_view> pieces(&bytes, 1);
    if (auto written = write_fd(temp->take_fd(), pieces); !written) return written;
    // rename() replaces whatever file has the name, a link included.
    return temp->rename_over(path);
}

Expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                             std::span<const std::string_view> pieces) {
    errno = 0;
    const auto target = replace_target(path);
    if (!target) return runner::unexpected(target.error());
    if (target->through) {
        // A device or a FIFO: written in place, as an open for writing would.
        UniqueFd fd(::open(target->path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
        if (fd.get() < 0) return runner::unexpected(last_error());
        return write_fd(std::move(fd), pieces);
    }
    auto temp = PartialFile::create(*target);
    if (!temp) return runner::unexpected(temp.error());
    if (auto written = write_fd(temp->take_fd(), pieces); !written) return written;
    return temp->rename_over(target->path);
}

Expected<void, std::error_code> check_replaceable(const std::filesystem::path& path) {
    errno = 0;
    const auto target = replace_target(path);
    if (!target) return runner::unexpected(target.error());
    if (target->through) {
        // Opening a FIFO would wait for its reader: only the permission is
        // checked.
        if (::access(target->path.c_str(), W_OK) != 0) return runner::unexpected(last_error());
        return {};
    }
    // The first step of replace_file, undone at once.
    const auto temp = PartialFile::create(*target);
    if (!temp) return runner::unexpected(temp.error());
    return {};
}

void remove_partial_files_before_exit() noexcept { detail::partial_files().remove_all_and_close(); }

bool is_file_of_stream(const std::filesystem::path& path, std::FILE* stream) {
    struct stat of_path {};
    struct stat of_stream {};
    return ::stat(path.c_str(), &of_path) == 0 && ::fstat(::fileno(stream), &of_stream) == 0 &&
           S_ISREG(of_path.st_mode) && of_path.st_dev == of_stream.st_dev && of_path.st_ino == of_stream.st_ino;
}

Expected<void, std::error_code> touch_file(const std::filesystem::path& path) {
    errno = 0;
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666));
    if (fd.get() < 0) return runner::unexpected(last_error());
    if (::futimens(fd.get(), nullptr) != 0) return runner::unexpected(last_error());
    return {};
}

PathStamp stamp_of(const std::filesystem::path& path) noexcept {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return {};
    }
    PathStamp stamp;
    if (S_ISREG(status.st_mode)) {
        stamp.kind = PathStamp::Kind::file;
    } else if (S_ISDIR(status.st_mode)) {
        stamp.kind = PathStamp::Kind::directory;
    } else {
        stamp.kind = PathStamp::Kind::other;
        return stamp;
    }
#ifdef __APPLE__
    const struct timespec& modified = status.st_mtimespec;
#else
    const struct timespec& modified = status.st_mtim;
#endif
    stamp.modified = static_cast<std::int64_t>(modified.tv_sec) * 1'000'000'000 + modified.tv_nsec;
    stamp.size = static_cast<std::uint64_t>(status.st_size);
    return stamp;
}

StreamLock::StreamLock(std::FILE* stream) : stream_(stream) { ::flockfile(stream_); }

StreamLock::~StreamLock() { ::funlockfile(stream_); }

}  // namespace runner::platform
