/*
 * Constant answers for Windows builds.
 */
#include "runner/platform/system.hpp"

#include <windows.h>

namespace runner::platform {

bool on_windows() noexcept { return true; }

// The number is a Win32 error code, not an errno value.
std::error_code missing_directory_error() noexcept { return {ERROR_PATH_NOT_FOUND, std::system_category()}; }

}  // namespace runner::platform
