#pragma once

// One run of a suite measured as the kernel sees it: its exit status and
// its peak resident memory (wait4), for the end-to-end checks of memory.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e/suite_run.hpp"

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

// Runs `suite` in the environment that run_suite gives it (e2e/suite_run.hpp),
// its time limit aside: standard input empty, standard output into `report`
// and standard error into `errors`. A failure to start or to wait is a test
// failure.
MeasuredRun run_measured(const SuiteCommand& suite, const std::filesystem::path& report,
                         const std::filesystem::path& errors);

}  // namespace e2e
