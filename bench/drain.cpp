// Draining a tool that writes a lot on both output streams at once.
//
//     bench_drain case SPEW MIB    one case that runs SPEW MIB through the
//                                  runner's tool runs and checks the sizes
//     bench_drain plain SPEW MIB   a plain poll-and-read loop on the same
//                                  pipes, keeping the bytes as well

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "runner/check.hpp"
#include "runner/platform/process.hpp"
#include "runner/registration.hpp"
#include "runner/runner.hpp"

// Runs one child that writes to both of its output pipes, empties them, and checks that each
// stream delivered the full size. main stores the program path and the expected byte count in
// globals first, since the registered case takes no arguments and reads both from there. After
// that either the runner takes control and runs the case, or plain spawns the program itself and
// alternates poll and read until both streams have ended.
extern char** environ;

namespace {

std::string spew_program;
std::size_t expected_bytes = 0;

RUNNER_CASE(drain) {
    runner::platform::ChildCommand command;
    command.program = spew_program;
    // Shifting back undoes main's conversion from MiB to bytes: 3 was stored as 3145728, and
    // 3145728 >> 20 is 3 again.
    command.args.push_back(std::to_string(expected_bytes >> 20));
    auto result = runner::platform::run_to_completion(command);
    runner::check(result.has_value(), "the tool ran");
    const auto& output = *result;
    // A child without an exit code counts as -1, so it cannot pass for a clean exit.
    runner::check_eq(output.exit_code.value_or(-1), 0);
    runner::check_eq(output.out.size(), expected_bytes);
    runner::check_eq(output.err.size(), expected_bytes);
}

constexpr auto records = runner::test_records(RUNNER_RECORD(drain));

// One read, appended to `into`; closes the descriptor at the end of the
// stream.
void read_some(int& fd, std::vector<std::uint8_t>& into) {
    std::array<std::uint8_t, std::size_t{1} << 16> chunk;
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n > 0) {
        into.insert(into.end(), chunk.data(), chunk.data() + n);
    } else if (n == 0 || errno != EINTR) {
        ::close(fd);
        fd = -1;
    }
}

int plain(const std::string& mebibytes) {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    std::string program = spew_program;
    std::string argument = mebibytes;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) return 1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The parent's write ends are closed by this point. While one stayed open, read would never
    // report the end of that stream and the loop below would not finish.
    int out = out_pipe[0];
    int err = err_pipe[0];
    std::vector<std::uint8_t> out_bytes;
    std::vector<std::uint8_t> err_bytes;
    while (out >= 0 || err >= 0) {
        // poll skips a negative descriptor and leaves its revents at 0, so an ended stream can
        // keep its slot.
        pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return 1;
        // Tests for any event, not just POLLIN: a hang-up without data arrives as POLLHUP, and
        // only a read that returns 0 closes the descriptor.
        if (out >= 0 && fds[0].revents != 0) read_some(out, out_bytes);
        if (err >= 0 && fds[1].revents != 0) read_some(err, err_bytes);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::printf("%zu + %zu bytes\n", out_bytes.size(), err_bytes.size());
    return out_bytes.size() == expected_bytes && err_bytes.size() == expected_bytes ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_drain case|plain SPEW MIB\n");
        return 2;
    }
    const std::string_view mode = argv[1];
    spew_program = argv[2];
    expected_bytes = static_cast<std::size_t>(std::strtoull(argv[3], nullptr, 10)) << 20;
    if (mode == "plain") {
        return plain(argv[3]);
    }
    const char* runner_argv[] = {argv[0], nullptr};
    runner::test_main(runner::registry_of<records>, 1, runner_argv);
}
