// A tool that writes MIB mebibytes on standard output and as many on
// standard error at the same time, then exits 0.
//
//     bench_spew MIB

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

void write_all(int fd, std::size_t total) {
    std::vector<char> block(std::size_t{1} << 16, 'x');
    while (total > 0) {
        const std::size_t size = total < block.size() ? total : block.size();
        const ssize_t n = ::write(fd, block.data(), size);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::_Exit(1);
        }
        total -= static_cast<std::size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mebibytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const std::size_t total = mebibytes << 20;
    std::thread err([total] { write_all(STDERR_FILENO, total); });
    write_all(STDOUT_FILENO, total);
    err.join();
}
