#pragma once

// A stdio stream over an anonymous temporary file, for the tests of the
// console writers. flushed() reads the file through its descriptor, so it
// sees only bytes that have left the stdio buffer: the tests thereby also
// show that every piece of a report is flushed.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>

#include "runner/platform/file.hpp"

namespace runner {

class FlushedFile {
public:
    FlushedFile() : file_(std::tmpfile()) {
        if (!file_) throw std::system_error(errno, std::generic_category(), "tmpfile");
    }

    std::FILE* get() const { return file_.get(); }

    // Everything flushed so far. pread leaves the stream's own position alone.
    std::string flushed() const {
        std::string bytes;
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::pread(fileno(file_.get()), chunk, sizeof chunk, static_cast<off_t>(bytes.size()));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::system_error(errno, std::generic_category(), "pread");
            if (n == 0) return bytes;
            bytes.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    platform::UniqueFile file_;
};

}  // namespace runner
