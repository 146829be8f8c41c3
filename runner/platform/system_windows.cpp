#include "runner/platform/system.hpp"

namespace runner::platform {

bool on_windows() noexcept { return true; }

}  // namespace runner::platform
