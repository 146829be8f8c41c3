// A tool that writes MIB mebibytes on standard output and as many on
// standard error at the same time, then exits 0.
//
//     bench_spew MIB
//     bench_spew live ...   as the live suite's tool: BENCH_SPEW_MIB
//                           mebibytes (0 when unset), then exits with
//                           BENCH_SPEW_EXIT (0 when unset)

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

std::size_t number_from(const char* text) { return text != nullptr ? std::strtoull(text, nullptr, 10) : 0; }

}  // namespace

int main(int argc, char** argv) {
    const bool as_tool = argc > 1 && std::strcmp(argv[1], "live") == 0;
    const std::size_t mebibytes = as_tool    ? number_from(std::getenv("BENCH_SPEW_MIB"))
                                  : argc > 1 ? number_from(argv[1])
                                             : 256;
    const std::size_t total = mebibytes << 20;
    std::thread err([total] { write_all(STDERR_FILENO, total); });
    write_all(STDOUT_FILENO, total);
    err.join();
    return as_tool ? static_cast<int>(number_from(std::getenv("BENCH_SPEW_EXIT"))) : 0;
}
