#include "runner/platform/pipe.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

// What pipes and wake-up descriptors share on every system but Windows;
// making them is each variant's own (pipe_linux.cpp, pipe_plain_posix.cpp).

namespace runner::platform {

SpawnWindow::~SpawnWindow() = default;

void WakeFd::set() const noexcept {
    const int saved = errno;
    if (write_.get() >= 0) {
        const char one = 1;
        // A full pipe is readable already.
        while (::write(write_.get(), &one, 1) < 0 && errno == EINTR) {
        }
    } else if (read_.get() >= 0) {
        const std::uint64_t one = 1;
        while (::write(read_.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    errno = saved;
}

}  // namespace runner::platform
