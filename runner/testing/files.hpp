#pragma once

// Reading files in tests: a file that cannot be read fails the calling test.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "runner/platform/file.hpp"

namespace runner::test_support {

// Every byte of `path`; empty, with a failure of the calling test, when it
// cannot be read.
inline std::string file_bytes(const std::filesystem::path& path) {
    auto read = platform::read_file(path);
    if (!read) {
        ADD_FAILURE() << "cannot read " << path << ": " << read.error().message();
        return {};
    }
    return std::move(read).value();
}

// The lines of `path`, each without its line feed.
inline std::vector<std::string> file_lines(const std::filesystem::path& path) {
    const std::string text = file_bytes(path);
    std::vector<std::string> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        lines.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace runner::test_support
