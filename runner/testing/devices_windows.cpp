/*
 * Makes no device on Windows: the result is nullopt for every directory.
 */
#include "runner/testing/devices.hpp"

namespace runner::test_support {

std::optional<std::filesystem::path> make_full_device(const std::filesystem::path&) { return std::nullopt; }

}  // namespace runner::test_support
