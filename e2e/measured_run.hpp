#pragma once

// One run of a suite measured as the kernel sees it: its exit status and
// its peak resident memory (wait4), for the end-to-end checks of memory.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

// A sanitizer's runtime keeps freed memory back and adds memory of its own:
// under one the peak is not checked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool peak_checked = false;
#else
inline constexpr bool peak_checked = true;
#endif

inline constexpr std::size_t mebibyte = std::size_t{1} << 20;

struct MeasuredRun {
    // The exit status, or -1 for a process that did not exit.
    int status = -1;
    std::size_t peak_bytes = 0;
};

// Runs `program` with `args` and this process's environment without the
// runner's settings and the build engine's requests, then `env`; standard
// input empty, standard output into `report` and standard error into
// `errors`, in `working_dir` when given. A failure to start or to wait is a
// test failure.
MeasuredRun run_measured(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& env,
                         const std::filesystem::path& report, const std::filesystem::path& errors,
                         const std::optional<std::filesystem::path>& working_dir = std::nullopt);

}  // namespace e2e
