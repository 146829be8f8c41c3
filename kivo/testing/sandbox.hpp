#pragma once

// Scratch directories and file-tree snapshots for the tool's tests.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "runner/platform/file.hpp"
#include "runner/platform/paths.hpp"
#include "runner/platform/temp_dir.hpp"

namespace kivo::test {

// A new, empty directory under the temporary directory; it goes with
// everything in it when the returned object is released.
inline runner::platform::TempDir scratch_dir() {
    auto created = runner::platform::TempDir::create("kivo-test-");
    if (!created) {
        throw std::system_error(created.error(), "cannot create a scratch directory");
    }
    return std::move(created).value();
}

inline std::string read_bytes(const std::filesystem::path& path) {
    auto read = runner::platform::read_file(path);
    if (!read) {
        throw std::system_error(read.error(), "cannot read " + runner::platform::path_text(path));
    }
    return std::move(read).value();
}

// Creates the missing parents too.
inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    if (const auto written = runner::platform::write_file(path, bytes); !written) {
        throw std::system_error(written.error(), "cannot write " + runner::platform::path_text(path));
    }
}

// Every entry under `root` by its relative path: a file's bytes, or "<dir>"
// for a directory. Two equal snapshots mean nothing was created, removed or
// changed.
inline std::map<std::string, std::string> snapshot_tree(const std::filesystem::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string relative = runner::platform::path_text(entry.path().lexically_relative(root));
        tree[relative] = entry.is_directory() ? "<dir>" : read_bytes(entry.path());
    }
    return tree;
}

}  // namespace kivo::test
