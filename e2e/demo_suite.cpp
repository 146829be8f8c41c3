// A small suite that shows every way a test can end, for the runner's
// end-to-end test: each record's span points at its function's name below,
// and the expected reports in e2e/expected/ quote these lines and columns.

#include <chrono>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "runner/check.hpp"
#include "runner/runner.hpp"

namespace {

using Outcome = std::optional<std::string>;

Outcome check_eq_fails() {
    runner::check_eq(2 + 2, 5);
    return std::nullopt;
}

Outcome check_eq_with_message_fails() {
    const int exit_code = 3;
    runner::check_eq(exit_code, 0, "exit code of the tool");
    return std::nullopt;
}

Outcome ignored_with_message() { return "must not run"; }

Outcome ignored_without_message() { return "must not run"; }

Outcome passes() { return std::nullopt; }

Outcome prints_and_passes() {
    std::cout << "line to stdout\n";
    std::cerr << "line to stderr\n";
    return std::nullopt;
}

Outcome prints_then_fails() {
    std::cout << "about to fail\n";
    runner::check(false, "the fixture was empty");
    return std::nullopt;
}

Outcome returns_failure_text() { return "the fixture could not be opened"; }

Outcome should_panic_any() {
    runner::check(false, "expected to fail");
    return std::nullopt;
}

Outcome should_panic_not_failing() { return std::nullopt; }

Outcome should_panic_with_text() {
    runner::check(false, "index 7 out of range");
    return std::nullopt;
}

Outcome should_panic_wrong_text() {
    runner::check(false, "division by zero");
    return std::nullopt;
}

// Over the integration critical limit of 1000 ms.
Outcome slow_integration() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    return std::nullopt;
}

Outcome throws_runtime_error() { throw std::runtime_error("disk full"); }

constexpr std::string_view source = "e2e/demo_suite.cpp";

// The span of a function named `name` whose name starts at `line`:`col`.
constexpr runner::TestRecord make(std::string_view name, std::size_t line, std::size_t col,
                                  runner::TestFunction function) {
    runner::TestRecord r;
    r.name = name;
    r.source_path = source;
    r.start_line = line;
    r.start_col = col;
    r.end_line = line;
    r.end_col = col + name.size();
    r.kind = runner::TestKind::Integration;
    r.function = function;
    return r;
}

constexpr runner::TestRecord ignored(runner::TestRecord r, std::optional<std::string_view> message) {
    r.ignore = true;
    r.ignore_message = message;
    return r;
}

constexpr runner::TestRecord expecting(runner::TestRecord r, runner::ShouldPanic expectation,
                                       std::string_view text = {}) {
    r.should_panic = expectation;
    r.expected_panic_text = text;
    return r;
}

using runner::ShouldPanic;

// In byte order of the names, as the runner expects.
constexpr runner::TestRecord records[] = {
    make("check_eq_fails", 19, 9, check_eq_fails),
    make("check_eq_with_message_fails", 24, 9, check_eq_with_message_fails),
    ignored(make("ignored_with_message", 30, 9, ignored_with_message), "needs a network"),
    ignored(make("ignored_without_message", 32, 9, ignored_without_message), std::nullopt),
    make("passes", 34, 9, passes),
    make("prints_and_passes", 36, 9, prints_and_passes),
    make("prints_then_fails", 42, 9, prints_then_fails),
    make("returns_failure_text", 48, 9, returns_failure_text),
    expecting(make("should_panic_any", 50, 9, should_panic_any), ShouldPanic::Any),
    expecting(make("should_panic_not_failing", 55, 9, should_panic_not_failing), ShouldPanic::Any),
    expecting(make("should_panic_with_text", 57, 9, should_panic_with_text), ShouldPanic::WithText, "out of range"),
    expecting(make("should_panic_wrong_text", 62, 9, should_panic_wrong_text), ShouldPanic::WithText,
              "out of range"),
    make("slow_integration", 68, 9, slow_integration),
    make("throws_runtime_error", 73, 9, throws_runtime_error),
};

constexpr const runner::TestRecord* registry[] = {
    &records[0], &records[1], &records[2],  &records[3],  &records[4],  &records[5],  &records[6],
    &records[7], &records[8], &records[9], &records[10], &records[11], &records[12], &records[13],
};

}  // namespace

int main() {
    runner::test_main(registry, std::size(registry));
    return 0;
}
