#pragma once

// Whole-file reads and writes, and the one owner of a C stream.

#include <cstdio>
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

// Every byte of the file at `path`, or the error that stopped the read.
std::variant<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Creates or truncates `path` and writes `bytes` to it; the error of any
// step, the final flush included.
std::error_code write_file(const std::filesystem::path& path, std::string_view bytes);

// The same for a file that must not exist yet, not even as a symbolic link
// (EEXIST otherwise), created readable by its owner only.
std::error_code write_new_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace runner::platform
