#pragma once

// How a test fails: the failure thrown out of the test, and its report on
// the thread's (captured) standard error. The checks (runner/check.hpp) fail
// through `fail`; the run loop catches TestFailure at the test function's
// boundary and reports what else escapes a test with write_failure_report.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace runner {

// Thrown by every failed check; carries the failure message.
class TestFailure : public std::exception {
public:
    explicit TestFailure(std::string message) : message_(std::make_shared<std::string>(std::move(message))) {}
    // The message shared with the failure report that the thread's capture
    // holds back (see raise_failure), so that it exists once.
    explicit TestFailure(std::shared_ptr<const std::string> message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_->c_str(); }
    const std::string& message() const noexcept { return *message_; }

private:
    std::shared_ptr<const std::string> message_;
};

// Writes "\nthread '<name>' (<tid>) panicked at <file>:<line>:<column>:\n<message>\n"
// to std::cerr, then either the one-time note about KIVO_TEST_BACKTRACE (first
// report of the process only, and only where the system gives backtraces)
// or, with that setting on, a symbolized backtrace.
void write_failure_report(std::string_view message, std::string_view file, std::uint_least32_t line,
                          std::uint_least32_t column);

// Raises a failure with `message`, located at `file`:`line`:`column`;
// `skip_frames` frames of the caller's stack are left out of a backtrace, so
// that it starts at the check. The checks raise failures through `fail`
// (runner/check.hpp).
[[noreturn]] void raise_failure(std::string message, std::string_view file, std::uint_least32_t line,
                                std::uint_least32_t column, int skip_frames);

// "<message> (os error <n>)", the message in the system's own words.
std::string describe(std::error_code error);
// "text" with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text);

}  // namespace runner
