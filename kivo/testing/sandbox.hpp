#pragma once

// Scratch directories and file-tree snapshots for the tool's tests.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "runner/platform/temp_dir.hpp"

namespace kivo::test {

// A new, empty directory under the temporary directory; it goes with
// everything in it when the returned object is released.
inline runner::platform::TempDir scratch_dir() {
    auto created = runner::platform::TempDir::create("kivo-test-");
    if (auto* error = std::get_if<std::error_code>(&created)) {
        throw std::system_error(*error, "cannot create a scratch directory");
    }
    return std::get<runner::platform::TempDir>(std::move(created));
}

inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + path.string());
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Creates the missing parents too.
inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// Every entry under `root` by its relative path: a file's bytes, or "<dir>"
// for a directory. Two equal snapshots mean nothing was created, removed or
// changed.
inline std::map<std::string, std::string> snapshot_tree(const std::filesystem::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string relative = entry.path().lexically_relative(root).string();
        tree[relative] = entry.is_directory() ? "<dir>" : read_bytes(entry.path());
    }
    return tree;
}

// `time` as a registry writer records it: "%Y-%m-%dT%H:%M:%SZ", UTC.
inline std::string registry_time(std::chrono::sys_seconds time) {
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss clock{time - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

}  // namespace kivo::test
