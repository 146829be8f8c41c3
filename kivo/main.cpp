#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kivo/live.hpp"
#include "kivo/system.hpp"
#include "runner/platform/environment.hpp"

int main(int argc, char** argv) {
    // The output is the same bytes on every system.
    kivo::use_binary_standard_streams();
    // In UTF-8 on every system (on Windows from the wide command line).
    std::vector<std::string> args = runner::platform::command_line_arguments(argc, argv);
    if (!args.empty()) {
        args.erase(args.begin());
    }
    const kivo::Context context{
        .out = std::cout,
        .err = std::cerr,
        .env = [](std::string_view name) { return runner::platform::environment_variable(name); },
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
