#pragma once

// Whole-file reads and writes, the one owner of a C stream, and a C stream
// into memory.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "runner/base/expected.hpp"

namespace runner::platform {

// The errors below are the system's own codes in std::system_category():
// errno values on POSIX, Windows error codes on Windows. Compare them with
// std::errc conditions (std::errc::file_exists, ...), which both map to; a
// directory met where a file must be is std::errc::is_a_directory on both.

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
// A C stream closed when released. A caller that must see the error of the
// final flush closes it itself: std::fclose(file.release()).
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// A stdio stream that writes into memory. What it holds is kept in blocks
// of block_size, so that growing never copies it nor holds it twice, and
// memory not yet written takes none. text() and pieces() flush first.
//
// Windows' C library has no stream over functions of one's own: there the
// stream writes into a temporary file that the system deletes when it is
// closed (and mostly keeps in its cache), and pieces() reads what was
// written since its last call into the blocks.
//
// Made even when the system refuses the stream: get() is null then, and
// open_error() says why.
class MemoryStream {
public:
    static constexpr std::size_t block_size = std::size_t{1} << 20;

    MemoryStream();
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;

    // The stream, or null when it could not be made.
    std::FILE* get() const { return stream_.get(); }
    // Why there is no stream; empty when there is one.
    const std::error_code& open_error() const noexcept { return open_error_; }
    // Every byte written, as one string.
    std::string text();
    // Every byte written, in order, without a copy; valid until the next
    // write.
    std::vector<std::string_view> pieces();

private:
    // The stream's write function, where the system's C library takes one.
    struct Writer;
    // Where the stream writes into a file: how many bytes of it the blocks
    // hold.
    [[maybe_unused]] std::uint64_t taken_ = 0;

    // Declared before stream_: closing the stream flushes into them.
    std::vector<std::string> blocks_;
    UniqueFile stream_;
    std::error_code open_error_;
};

// Holds a C stream's lock for a run of writes that must stay together: the
// stream's other users, on any thread, wait until it is released. The lock
// is the one every stdio call on the stream takes, and may be taken again
// by the holder.
class StreamLock {
public:
    explicit StreamLock(std::FILE* stream);
    ~StreamLock();
    StreamLock(const StreamLock&) = delete;
    StreamLock& operator=(const StreamLock&) = delete;

private:
    std::FILE* stream_;
};

// The permission bits of a file that a write creates, as POSIX writes them
// (0644, ...), from which the umask takes its own as from any new file.
// Windows has none: there a new file gets the access its directory passes on.
struct FileMode {
    std::uint32_t bits = 0666;
};

// Every byte of the file at `path`, or the error that stopped the read.
Expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Creates or truncates `path` and writes `bytes` to it; the error of any
// step, the final flush included.
Expected<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view bytes);

// The same for a file that must not exist yet, not even as a symbolic link
// (EEXIST otherwise), created readable by its owner only (on Windows: with
// the access the directory passes on).
Expected<void, std::error_code> write_new_file(const std::filesystem::path& path, std::string_view bytes);
// The same, created with `mode` instead; a file that cannot be written
// whole is deleted again.
Expected<void, std::error_code> write_new_file(const std::filesystem::path& path, std::string_view bytes,
                                               FileMode mode);

// Writes `bytes` to `path` whole or not at all: into a new file of an
// unpredictable name beside it, which is then renamed over it. A symbolic
// link is followed to the file it names, which is replaced and the link
// kept; a device or a FIFO is written in place, as an open for writing
// would (a FIFO waits for its reader). The new file keeps the permissions
// of the one it replaces, or gets those of any new file (0666 less the
// umask). A process that ends without unwinding while such a file is half
// written deletes it in remove_partial_files_before_exit.
// On Windows it is flushed to the disk first, then renamed with POSIX
// semantics where the system has them (Windows 10 1709 and later, NTFS: a
// reader of the old file keeps it), else moved with MoveFileExW and
// write-through, which fails while anyone has the old file open.
Expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view bytes);
// The same for bytes in pieces, written one after the other.
Expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                             std::span<const std::string_view> pieces);
// The same with a file new in every way: whatever has the name, a symbolic
// link, a device or a FIFO too, is replaced, never followed or written
// through, and the new file gets `mode` whatever the old one had. A
// directory there fails with is_a_directory and leaves nothing behind.
Expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view bytes, FileMode mode);

// Whether replace_file could write `path` now: a file can be made beside it
// and no directory stands in its place, or the device or FIFO it names may
// be written. Leaves nothing behind, so that a file checked at the start of
// a long task appears only when written.
Expected<void, std::error_code> check_replaceable(const std::filesystem::path& path);

// Deletes the files that replace_file is still writing, and makes it refuse
// new ones, for a process about to end without unwinding. Safe from any
// thread.
void remove_partial_files_before_exit() noexcept;

// Whether `path` names the regular file that `stream` writes to (standard
// output redirected to it, say), which a replacement would take from under
// the stream. False for anything else, devices and pipes included.
bool is_file_of_stream(const std::filesystem::path& path, std::FILE* stream);

// Creates `path` or updates its modification time.
Expected<void, std::error_code> touch_file(const std::filesystem::path& path);

// What one look at `path` tells without opening it (one stat, which on POSIX
// follows a symbolic link to what it names): whether something is there,
// what it is, and for a regular file or a directory its modification time
// and size. Anything that cannot be looked at counts as missing.
struct PathStamp {
    enum class Kind : std::uint8_t { missing, file, directory, other };
    Kind kind = Kind::missing;
    // In the system's own unit: nanoseconds since 1970 on POSIX, ticks of
    // 100 ns since 1601 on Windows.
    std::int64_t modified = 0;
    std::uint64_t size = 0;

    friend bool operator==(const PathStamp&, const PathStamp&) = default;
};
PathStamp stamp_of(const std::filesystem::path& path) noexcept;

}  // namespace runner::platform
