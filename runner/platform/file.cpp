#include "runner/platform/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <utility>

#include "runner/base/scope_guard.hpp"
#include "runner/platform/unique_fd.hpp"

namespace runner::platform {

namespace {

// The C streams set errno on failure on this platform; a failure must never
// read as success, so a missing errno becomes EIO.
std::error_code last_error() { return {errno != 0 ? errno : EIO, std::system_category()}; }

// Writes `pieces` to a freshly opened stream (null when the open failed)
// and closes it; buffered bytes reach the file only at the close, so its
// error counts too.
std::error_code write_stream(UniqueFile file, std::span<const std::string_view> pieces) {
    if (!file) return last_error();
    for (const std::string_view bytes : pieces) {
        // An empty view may hold no pointer at all, which fwrite must not get.
        if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
            return last_error();
        }
    }
    if (std::fclose(file.release()) != 0) return last_error();
    return {};
}

std::error_code write_stream(UniqueFile file, std::string_view bytes) {
    return write_stream(std::move(file), std::span(&bytes, 1));
}

}  // namespace

MemoryStream::MemoryStream() {
    cookie_io_functions_t functions{};
    functions.write = &MemoryStream::append;
    stream_.reset(::fopencookie(this, "w", functions));
    if (!stream_) throw std::system_error(errno, std::generic_category(), "fopencookie");
}

ssize_t MemoryStream::append(void* self, const char* data, std::size_t size) {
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
    std::fflush(stream_.get());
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

std::error_code write_file(const std::filesystem::path& path, std::string_view bytes) {
    errno = 0;
    return write_stream(UniqueFile(std::fopen(path.c_str(), "wbe")), bytes);
}

std::error_code write_new_file(const std::filesystem::path& path, std::string_view bytes) {
    // O_EXCL with O_CREAT also refuses a symbolic link, dangling or not.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) return last_error();
    errno = 0;
    UniqueFile file(::fdopen(fd.get(), "wb"));
    if (!file) return last_error();
    fd.release();  // the stream owns it now
    return write_stream(std::move(file), bytes);
}

std::error_code replace_file(const std::filesystem::path& path, std::string_view bytes) {
    return replace_file(path, std::span(&bytes, 1));
}

std::error_code replace_file(const std::filesystem::path& path, std::span<const std::string_view> pieces) {
    // In the same directory, so that the rename cannot cross file systems.
    std::string temp = path.native() + ".XXXXXX";
    errno = 0;
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) return last_error();
    auto remove_temp = runner::ScopeGuard([&temp] { ::unlink(temp.c_str()); });
    // Readable by others, as a file made by open() would be.
    if (::fchmod(fd.get(), 0644) != 0) return last_error();
    errno = 0;
    UniqueFile file(::fdopen(fd.get(), "wb"));
    if (!file) return last_error();
    fd.release();  // the stream owns it now
    if (const std::error_code error = write_stream(std::move(file), pieces)) return error;
    if (::rename(temp.c_str(), path.c_str()) != 0) return last_error();
    remove_temp.dismiss();
    return {};
}

std::error_code check_replaceable(const std::filesystem::path& path) {
    // The first step of replace_file, undone at once.
    std::string temp = path.native() + ".XXXXXX";
    errno = 0;
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) return last_error();
    fd.reset();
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
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666));
    if (fd.get() < 0) return last_error();
    if (::futimens(fd.get(), nullptr) != 0) return last_error();
    return {};
}

}  // namespace runner::platform
