#include "kivo/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>

#include "kivo/paths.hpp"
#include "runner/base/scope_guard.hpp"
#include "runner/platform/unique_fd.hpp"

namespace kivo {

namespace {

namespace fs = std::filesystem;
using runner::platform::UniqueFd;

std::error_code last_error() { return {errno, std::system_category()}; }

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // No progress at all would repeat forever.
        if (written <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

runner::Expected<std::string, std::error_code> read_file(const fs::path& path) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        return runner::unexpected(last_error());
    }
    std::string data;
    std::array<char, 64 * 1024> chunk;
    for (;;) {
        const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
        if (got > 0) {
            data.append(chunk.data(), static_cast<std::size_t>(got));
        } else if (got == 0) {
            return data;
        } else if (errno != EINTR) {
            return runner::unexpected(last_error());
        }
    }
}

runner::Expected<void, std::string> replace_file(const fs::path& path, std::string_view text) {
    // O_EXCL and O_NOFOLLOW refuse anything already at the name, a link
    // above all, so the bytes go to a file this call made and nowhere else.
    // 0666 less the umask is what a file created by the stream library gets.
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    constexpr int attempts = 16;
    fs::path partial;
    UniqueFd file;
    for (int attempt = 0; attempt < attempts && file.get() < 0; ++attempt) {
        partial = unpredictable_sibling(path);
        int fd = -1;
        do {
            fd = ::open(partial.c_str(), flags, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
        file.reset(fd);
    }
    if (file.get() < 0) {
        return runner::unexpected("cannot create " + path_text(partial));
    }
    auto remove_partial = runner::ScopeGuard([&partial] {
        std::error_code ignored;
        fs::remove(partial, ignored);
    });
    const bool written = write_all(file.get(), text);
    // Closed here, not when `file` goes, to see how it went: some file
    // systems report a failed write only at the close. Never retried: the
    // descriptor is gone either way.
    const bool closed = ::close(file.release()) == 0;
    if (!written || !closed) {
        return runner::unexpected("cannot write " + path_text(partial));
    }
    // rename() replaces whatever is at `path`, a link included, and does not
    // follow it.
    std::error_code ec;
    fs::rename(partial, path, ec);
    if (ec) {
        return runner::unexpected("cannot move " + path_text(partial) + " to " + path_text(path) + ": " + ec.message());
    }
    remove_partial.dismiss();
    return {};
}

std::error_code copy_to_new_file(const fs::path& from, const fs::path& to) {
    // Not fs::copy_file: one C++ library (libc++) creates its target through
    // a link that leads nowhere. O_EXCL and O_NOFOLLOW refuse anything at
    // the name, so the bytes land in a file this call made.
    const auto bytes = read_file(from);
    if (!bytes) {
        return bytes.error();
    }
    int fd = -1;
    do {
        fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // A link at the name is refused with ELOOP by some systems: it is
        // something already there.
        return errno == ELOOP ? std::make_error_code(std::errc::file_exists) : last_error();
    }
    UniqueFd file(fd);
    const bool written = write_all(file.get(), *bytes);
    const int error = written ? 0 : errno;
    const bool closed = ::close(file.release()) == 0;
    if (written && closed) {
        return {};
    }
    const std::error_code failure = written ? last_error() : std::error_code(error, std::system_category());
    std::error_code ignored;
    fs::remove(to, ignored);
    return failure;
}

}  // namespace kivo
