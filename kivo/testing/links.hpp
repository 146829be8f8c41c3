#pragma once

// Links planted by the tests, to check that the tool writes through none:
// testing/links_posix.cpp and testing/links_windows.cpp.

#include <filesystem>
#include <system_error>

#include "runner/base/expected.hpp"

namespace kivo::test {

// A symbolic link at `link` that leads to `target` (which need not exist);
// `directory` says that the target is a directory, which Windows records in
// the link. The error says why none was made: a system may not let this
// user make links (Windows without developer mode or the privilege), or make
// none at all (Wine 8 claims success and makes nothing, which is caught and
// reported as function_not_supported).
runner::Expected<void, std::error_code> plant_symlink(const std::filesystem::path& target,
                                                      const std::filesystem::path& link, bool directory = false);

// A junction at `link`, a new directory, that leads to the directory
// `target`; Windows follows it like a directory link, for every user.
// Windows' own kind of link: elsewhere function_not_supported.
runner::Expected<void, std::error_code> plant_junction(const std::filesystem::path& target,
                                                       const std::filesystem::path& link);

}  // namespace kivo::test
