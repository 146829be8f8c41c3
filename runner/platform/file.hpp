#pragma once

// Whole-file reads and writes, the one owner of a C stream, and a C stream
// into memory.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace runner::platform {

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
// A C stream closed when released. A caller that must see the error of the
// final flush closes it itself: std::fclose(file.release()).
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// A stdio stream that writes into a growing memory buffer; text() flushes
// before it reads.
class MemoryStream {
public:
    MemoryStream() : stream_(open_memstream(&data_, &size_)) {
        if (!stream_) throw std::system_error(errno, std::generic_category(), "open_memstream");
    }
    ~MemoryStream() {
        // Closing updates data_ one last time, so it is freed afterwards.
        stream_.reset();
        std::free(data_);
    }
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;

    std::FILE* get() const { return stream_.get(); }
    std::string text() {
        std::fflush(stream_.get());
        return std::string(data_, size_);
    }

private:
    // Declared before stream_: open_memstream stores into them.
    char* data_ = nullptr;
    std::size_t size_ = 0;
    UniqueFile stream_;
};

// Every byte of the file at `path`, or the error that stopped the read.
std::variant<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Creates or truncates `path` and writes `bytes` to it; the error of any
// step, the final flush included.
std::error_code write_file(const std::filesystem::path& path, std::string_view bytes);

// The same for a file that must not exist yet, not even as a symbolic link
// (EEXIST otherwise), created readable by its owner only.
std::error_code write_new_file(const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` to `path` whole or not at all: into a new file of an
// unpredictable name beside it (mode 0644), which is then renamed over it.
std::error_code replace_file(const std::filesystem::path& path, std::string_view bytes);

// Whether replace_file could write `path` now: a file can be made beside it
// and no directory stands in its place. Leaves nothing behind, so that a
// file checked at the start of a long task appears only when written.
std::error_code check_replaceable(const std::filesystem::path& path);

// Creates `path` or updates its modification time.
std::error_code touch_file(const std::filesystem::path& path);

}  // namespace runner::platform
