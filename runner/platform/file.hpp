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
    std::string text() { return std::string(view()); }
    // The bytes written so far, without a copy; valid until the next write.
    std::string_view view() {
        std::fflush(stream_.get());
        return {data_, size_};
    }

private:
    // Declared before stream_: open_memstream stores into them.
    char* data_ = nullptr;
    std::size_t size_ = 0;
    UniqueFile stream_;
};

// Holds a C stream's lock for a run of writes that must stay together: the
// stream's other users, on any thread, wait until it is released. The lock
// is the one every stdio call on the stream takes, and may be taken again
// by the holder.
class StreamLock {
public:
    explicit StreamLock(std::FILE* stream) : stream_(stream) { ::flockfile(stream_); }
    ~StreamLock() { ::funlockfile(stream_); }
    StreamLock(const StreamLock&) = delete;
    StreamLock& operator=(const StreamLock&) = delete;

private:
    std::FILE* stream_;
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

// Creates `path` or updates its modification time.
std::error_code touch_file(const std::filesystem::path& path);

}  // namespace runner::platform
