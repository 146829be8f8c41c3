/*
 * Opens the stream when a LogFile is built and writes it line by line, turning a failed stream
 * call into an OutputError that carries errno.
 */
#include "runner/run/log_file.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "runner/platform/paths.hpp"
#include "runner/report/output_error.hpp"

namespace runner {

LogFile::LogFile(const std::string& path) : file_(platform::open_write_stream(platform::path_from_text(path))) {
    if (!file_) {
        throw OutputError(std::error_code(errno, std::system_category()), "cannot create log file " + path);
    }
}

void LogFile::write_line(std::string_view line) {
    // The && chain stops at the first step that fails, so no later stdio call runs before errno is
    // read below.
    const bool written = std::fwrite(line.data(), 1, line.size(), file_.get()) == line.size() &&
                         std::fputc('\n', file_.get()) != EOF && std::fflush(file_.get()) == 0;
    if (!written) {
        throw OutputError(std::error_code(errno, std::system_category()), "cannot write log file");
    }
}

}  // namespace runner
