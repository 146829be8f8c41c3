#include "runner/platform/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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
    // Nothing to write for empty bytes, whose data pointer may be null.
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
    constexpr std::size_t chunk = 16 * 1024;
    for (;;) {
        const std::size_t used = bytes.size();
        bytes.resize(used + chunk);
        const std::size_t n = std::fread(bytes.data() + used, 1, chunk, file.get());
        bytes.resize(used + n);
        if (n < chunk) {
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

}  // namespace runner::platform
