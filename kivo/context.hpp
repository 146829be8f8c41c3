#pragma once

// The exit statuses of `kivo` (described in live.hpp) and what a command
// may touch of the world outside its arguments.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace kivo {

inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;

// Everything a command reads from or does to the world outside its arguments,
// so that tests can supply their own.
struct Context {
    std::ostream& out;
    std::ostream& err;
    // The value of an environment variable, nullopt when it is unset.
    std::function<std::optional<std::string>(std::string_view name)> env;
    // The directory that holds the project's `.claude`; empty for the
    // process's working directory.
    std::filesystem::path working_dir;
    // The current time; read once per command that needs it.
    std::function<std::chrono::system_clock::time_point()> now;
    // Blocks the calling thread for the given time.
    std::function<void(std::chrono::seconds)> sleep;
};

}  // namespace kivo
