#pragma once

// Whole-file reads, all-or-nothing replacement of a file and copies to new
// files, for the saved contexts and the agent registry. The one part of the
// tool that calls the system itself: files.cpp for POSIX, files_windows.cpp
// for Windows, with the same guarantees.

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
// place. The sibling is created new, never through a link planted at its
// name, and the rename replaces a link at `path` rather than writing where
// it leads. The error is a message naming the file and the step that failed.
runner::Expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view text);

// Copies the bytes of `from` to a file this call creates at `to`. Anything
// already at `to` fails the copy, and nothing is written through a link
// there: a file, or a link to one or to nothing at all, with
// std::errc::file_exists.
std::error_code copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kivo
