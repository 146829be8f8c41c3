#pragma once

// The tool's own file steps, on the platform layer's file functions
// (runner/platform/file.hpp): the mode of the files it writes, and copies
// to new files.

#include <filesystem>
#include <system_error>

#include "runner/base/expected.hpp"
#include "runner/platform/file.hpp"

namespace kivo {

// Every file the tool writes gets 0666 less the umask, whatever a file it
// replaces had: what a file made by the stream library gets.
inline constexpr runner::platform::FileMode written_file_mode{0666};

// Copies the bytes of `from` to a file this call creates at `to`. Anything
// already at `to` fails the copy, and nothing is written through a link
// there: a file, or a link to one or to nothing at all, with
// std::errc::file_exists. A copy that fails half way leaves no file.
runner::Expected<void, std::error_code> copy_to_new_file(const std::filesystem::path& from,
                                                         const std::filesystem::path& to);

}  // namespace kivo
