#pragma once

// Devices the project's tests need, made in their own scratch folders: the
// system's own device files are never written to.

#include <filesystem>
#include <optional>

namespace runner::test_support {

// A device in `dir` that refuses every write for want of space (ENOSPC), as
// the system's full device does; nothing where one cannot be made (an
// ordinary user may not make devices, and some systems have none).
std::optional<std::filesystem::path> make_full_device(const std::filesystem::path& dir);

}  // namespace runner::test_support
