#pragma once

// The --logfile file: one line per listed test or test result.

#include <string>
#include <string_view>

#include "runner/platform/file.hpp"

namespace runner {

// Used by the run loop's thread alone. Writes throw OutputError
// (report/output_error.hpp) on failure, as a report writer's do.
class LogFile {
public:
    // Creates or truncates `path`; throws OutputError when it cannot.
    explicit LogFile(const std::string& path);

    // Writes `line` and a line break, and passes both on to the file at once.
    void write_line(std::string_view line);

private:
    platform::UniqueFile file_;
};

}  // namespace runner
