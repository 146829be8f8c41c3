#include "runner/platform/system.hpp"

namespace runner::platform {

bool on_windows() noexcept { return false; }

}  // namespace runner::platform
