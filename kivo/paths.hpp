#pragma once

// Paths as the tool's text holds them: UTF-8 on every system. On POSIX a
// path is its bytes; on Windows it is UTF-16, converted (in
// system_windows.cpp) and never through the ANSI code page, which cannot
// hold every name.

#include <filesystem>
#include <string>
#include <string_view>

namespace kivo {

// The path that the UTF-8 `text` names (an environment variable's value, say).
std::filesystem::path path_from_utf8(std::string_view text);

// `path` in UTF-8 with the system's own separators, for messages.
std::string path_text(const std::filesystem::path& path);

// `path` in UTF-8 with "/" between its parts on every system, for answers
// that programs read.
std::string generic_path_text(const std::filesystem::path& path);

}  // namespace kivo
