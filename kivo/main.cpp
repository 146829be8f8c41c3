#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kivo/live.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const kivo::Context context{
        .out = std::cout,
        .err = std::cerr,
        .env = [](std::string_view name) -> std::optional<std::string> {
            const char* value = std::getenv(std::string(name).c_str());
            return value ? std::optional<std::string>(value) : std::nullopt;
        },
        .working_dir = {},
        .now = [] { return std::chrono::system_clock::now(); },
        .sleep = [](std::chrono::seconds period) { std::this_thread::sleep_for(period); },
    };
    const int status = kivo::run(args, context);
    // A full disk or a closed pipe shows only when the buffered output is
    // flushed; a command must not claim success for output that was lost.
    std::cout.flush();
    if (!std::cout) {
        std::cerr << "error: cannot write to standard output\n";
        return status == kivo::exit_success ? kivo::exit_failure : status;
    }
    return status;
}
