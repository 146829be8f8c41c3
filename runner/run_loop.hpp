#pragma once

// Listing and running the selected tests. Both run on the main thread, which
// alone talks to the report writer and the log file; tests run on threads of
// their own and hand their results back through a queue.

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "runner/options.hpp"
#include "runner/report_formatter.hpp"
#include "runner/test_record.hpp"

namespace runner {

// The --logfile file. Writes throw std::system_error on failure.
class LogFile {
public:
    // Creates or truncates `path`; throws std::system_error when it cannot.
    explicit LogFile(const std::string& path);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    void write_line(std::string_view line);

private:
    std::FILE* file_;
};

struct RunSettings {
    std::size_t worker_count = 1;
    LogFile* log_file = nullptr;
    // How long a test runs before it is reported as long-running.
    std::chrono::nanoseconds long_running_after = std::chrono::seconds(60);
};

// Lists the selected tests. Throws std::system_error on an output error.
void list_tests(std::span<const TestRecord* const> registry, const RunOptions& options, ReportFormatter& reporter,
                LogFile* log_file);

// Runs the selected tests and returns true when none failed. Throws
// std::system_error on an output error. Under --fail-fast, tests still
// running when the loop stops are abandoned; `abandoned_tests` tells whether
// any were, so that the process can end without waiting for them.
struct RunOutcome {
    bool success = false;
    bool abandoned_tests = false;
};
RunOutcome run_tests(std::span<const TestRecord* const> registry, const RunOptions& options,
                     ReportFormatter& reporter, const RunSettings& settings);

}  // namespace runner
