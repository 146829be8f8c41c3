/*
 * Constant answers for POSIX builds, given without asking the running system.
 */
#include "runner/platform/system.hpp"

#include <cerrno>

namespace runner::platform {

bool on_windows() noexcept { return false; }

std::error_code missing_directory_error() noexcept { return {ENOENT, std::system_category()}; }

}  // namespace runner::platform
