#include "runner/testing/devices.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace runner::test_support {

std::optional<std::filesystem::path> make_full_device(const std::filesystem::path& dir) {
    // Character device 1:7 is the full device on Linux; where the numbers
    // mean another device, writes to it do not fail and the tests say so.
    std::filesystem::path device = dir / "full";
    if (::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) return std::nullopt;
    return device;
}

}  // namespace runner::test_support
