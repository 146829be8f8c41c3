#pragma once

// Paths as text, and C streams opened by path, the same way on every system.

#include <cstdio>
#include <filesystem>
#include <string>

namespace runner::platform {

// `path` as the runner's text: on POSIX the path's own bytes, on Windows its
// UTF-16 name in UTF-8.
std::string path_text(const std::filesystem::path& path);

// The path that `text` names: on POSIX its bytes, on Windows the text read
// as UTF-8.
std::filesystem::path path_from_text(const std::string& text);

// A new or emptied file at `path`, opened for writing bytes as they are (no
// line-end translation) and not inherited by programs the runner starts;
// null with errno set when it cannot be opened.
std::FILE* open_write_stream(const std::filesystem::path& path);

// Makes `stream` (standard output or error) write bytes as they are: in
// Windows' C runtime it starts in text mode, which turns each "\n" into
// "\r\n". Nothing to do elsewhere.
void write_bytes_as_they_are(std::FILE* stream);

// Makes a console that standard output or standard error writes to show the
// runner's UTF-8 text as text. Windows' console reads the bytes a program
// writes in its output code page (437 and the like by default): it is set to
// UTF-8 for the run and put back when the process ends. A pipe or a file
// gets the bytes as they are either way; nothing to do on other systems.
void show_utf8_on_console();
// Puts back the console's output code page that show_utf8_on_console set,
// for the ways out of the process that skip the functions of std::atexit.
void restore_console_code_page() noexcept;

}  // namespace runner::platform
