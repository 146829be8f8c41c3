/*
 * Checks that a log file that cannot be created throws OutputError with the system's error number,
 * here ENOENT for a missing directory.
 */
#include "runner/run/log_file.hpp"

#include "runner/report/output_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

namespace {

TEST(LogFile, MissingDirectoryIsAnError) {
    try {
        runner::LogFile log("/nonexistent-directory-for-run-loop-test/run.log");
        FAIL() << "created";
    } catch (const runner::OutputError& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
    }
}

}  // namespace
