#pragma once

// A stdio stream over a file of its own, for the tests of the console
// writers. flushed() reads the file afresh by its name, so it sees only bytes
// that have left the stdio buffer: the tests thereby also show that every
// piece of a report is flushed.

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "runner/platform/file.hpp"
#include "runner/platform/paths.hpp"
#include "runner/platform/temp_dir.hpp"

namespace runner {

class FlushedFile {
public:
    FlushedFile() : dir_(make_dir()), path_(dir_.path() / "stream"), file_(platform::open_write_stream(path_)) {
        if (!file_)
            throw std::system_error(errno, std::generic_category(), "cannot open " + platform::path_text(path_));
    }

    std::FILE* get() const { return file_.get(); }

    // Everything flushed so far.
    std::string flushed() const {
        auto bytes = platform::read_file(path_);
        if (!bytes) throw std::system_error(bytes.error(), "cannot read " + platform::path_text(path_));
        return std::move(*bytes);
    }

private:
    static platform::TempDir make_dir() {
        auto dir = platform::TempDir::create("flushed-file");
        if (!dir) throw std::system_error(dir.error(), "cannot make a temporary directory");
        return std::move(*dir);
    }

    platform::TempDir dir_;
    std::filesystem::path path_;
    platform::UniqueFile file_;
};

}  // namespace runner
