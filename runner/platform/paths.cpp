/*
 * Converts between paths and text and prepares byte-exact streams, with the Windows or POSIX
 * branch chosen at compile time.
 */
#include "runner/platform/paths.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include "runner/platform/utf16.hpp"
#endif

namespace runner::platform {

std::string path_text(const std::filesystem::path& path) {
#ifdef _WIN32
    return from_wide(path.native());
#else
    return path.native();
#endif
}

std::filesystem::path path_from_text(const std::string& text) {
#ifdef _WIN32
    // A narrow string given straight to path would be read in the system's code page, not as
    // UTF-8.
    return std::filesystem::path(to_wide(text));
#else
    return std::filesystem::path(text);
#endif
}

std::FILE* open_write_stream(const std::filesystem::path& path) {
#ifdef _WIN32
    // "N": not inherited by child processes.
    return _wfopen(path.c_str(), L"wbN");
#else
    // "e" sets close-on-exec, the counterpart of "N" above.
    return std::fopen(path.c_str(), "we");
#endif
}

void write_bytes_as_they_are([[maybe_unused]] std::FILE* stream) {
#ifdef _WIN32
    _setmode(_fileno(stream), _O_BINARY);
#endif
}

#ifndef _WIN32
// A POSIX terminal takes the bytes as they are.
void show_utf8_on_console() {}
void restore_console_code_page() noexcept {}
#endif

}  // namespace runner::platform
