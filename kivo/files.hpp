#pragma once

// Whole-file reads and all-or-nothing replacement of a file, for the saved
// contexts and the agent registry.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "runner/base/expected.hpp"

namespace kivo {

// Every byte of the file at `path`, or the error that stopped the read.
runner::Expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Writes `text` to a new sibling of `path` and renames it over `path`: a
// reader never sees half a file, and a failed write leaves the old one in
// place. The error is a message naming the file and the step that failed.
runner::Expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view text);

}  // namespace kivo
