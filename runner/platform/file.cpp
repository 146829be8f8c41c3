#include "runner/platform/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

namespace runner::platform {

namespace {

// The C streams set errno on failure on this platform; a failure must never
// read as success, so a missing errno becomes EIO.
std::error_code last_error() { return {errno != 0 ? errno : EIO, std::system_category()}; }

// Writes `bytes` to a freshly opened stream (null when the open failed) and
// closes it; buffered bytes reach the file only at the close, so its error
// counts too.
std::error_code write_stream(UniqueFile file, std::string_view bytes) {
    if (!file) return last_error();
    // An empty view may hold no pointer at all, which fwrite must not get.
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
        return last_error();
    }
    if (std::fclose(file.release()) != 0) return last_error();
    return {};
}

}  // namespace

std::variant<std::string, std::error_code> read_file(const std::filesystem::path& path) {
    errno = 0;
    const UniqueFile file(std::fopen(path.c_str(), "rbe"));
    if (!file) return last_error();
    std::string bytes;
    std::array<char, std::size_t{16} * 1024> chunk;  // read into, never cleared
    for (;;) {
        const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), file.get());
        bytes.append(chunk.data(), n);
        if (n < chunk.size()) {
            if (std::ferror(file.get()) != 0) return last_error();
            return bytes;
        }
    }
}

std::error_code write_file(const std::filesystem::path& path, std::string_view bytes) {
    errno = 0;
    return write_stream(UniqueFile(std::fopen(path.c_str(), "wbe")), bytes);
}

std::error_code write_new_file(const std::filesystem::path& path, std::string_view bytes) {
    // O_EXCL with O_CREAT also refuses a symbolic link, dangling or not.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return last_error();
    errno = 0;
    UniqueFile file(::fdopen(fd, "wb"));
    if (!file) {
        const std::error_code error = last_error();
        ::close(fd);
        return error;
    }
    return write_stream(std::move(file), bytes);
}

std::error_code replace_file(const std::filesystem::path& path, std::string_view bytes) {
    // In the same directory, so that the rename cannot cross file systems.
    std::string temp = path.native() + ".XXXXXX";
    errno = 0;
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return last_error();
    // Readable by others, as a file made by open() would be.
    if (::fchmod(fd, 0644) != 0) {
        const std::error_code error = last_error();
        ::close(fd);
        ::unlink(temp.c_str());
        return error;
    }
    errno = 0;
    UniqueFile file(::fdopen(fd, "wb"));
    if (!file) ::close(fd);
    std::error_code error = write_stream(std::move(file), bytes);
    if (!error && ::rename(temp.c_str(), path.c_str()) != 0) error = last_error();
    if (error) ::unlink(temp.c_str());
    return error;
}

std::error_code check_replaceable(const std::filesystem::path& path) {
    // The first step of replace_file, undone at once.
    std::string temp = path.native() + ".XXXXXX";
    errno = 0;
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return last_error();
    ::close(fd);
    ::unlink(temp.c_str());
    // Its last step, a rename, fails only over a directory.
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        return {EISDIR, std::system_category()};
    }
    return {};
}

std::error_code touch_file(const std::filesystem::path& path) {
    errno = 0;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return last_error();
    std::error_code error;
    if (::futimens(fd, nullptr) != 0) error = last_error();
    ::close(fd);
    return error;
}

}  // namespace runner::platform
