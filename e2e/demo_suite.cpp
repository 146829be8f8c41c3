// A small suite that shows every way a test can end, for the runner's end-to-end test:
// the expected reports in e2e/expected/ quote the lines and columns of the cases and checks below.

#include <chrono>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "runner/check.hpp"
#include "runner/kit.hpp"
#include "runner/registration.hpp"
#include "runner/runner.hpp"

namespace {

using Outcome = std::optional<std::string>;

RUNNER_CASE(check_eq_fails) { runner::check_eq(2 + 2, 5); }

RUNNER_CASE(check_eq_with_message_fails) {
    const int exit_code = 3;
    runner::check_eq(exit_code, 0, "exit code of the tool");
}

RUNNER_CASE(ignored_with_message) { return Outcome("must not run"); }

RUNNER_CASE(ignored_without_message) { return Outcome("must not run"); }

RUNNER_CASE(passes) {}

RUNNER_CASE(prints_and_passes) {
    std::cout << "line to stdout\n";
    std::cerr << "line to stderr\n";
}

RUNNER_CASE(prints_then_fails) {
    std::cout << "about to fail\n";
    runner::check(false, "the fixture was empty");
}

RUNNER_CASE(returns_failure_text) { return Outcome("the fixture could not be opened"); }

RUNNER_CASE(should_panic_any) { runner::check(false, "expected to fail"); }

RUNNER_CASE(should_panic_not_failing) {}

RUNNER_CASE(should_panic_with_text) { runner::check(false, "index 7 out of range"); }

RUNNER_CASE(should_panic_wrong_text) { runner::check(false, "division by zero"); }

// Over the integration critical limit of 1000 ms.
RUNNER_CASE(slow_integration) { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

RUNNER_CASE(throws_runtime_error) {
    // Notes only the JUnit file for CI servers reads, made only when it does.
    if (runner::kit::junit_file_requested()) runner::kit::add_failure_notes("note: the disk filled up while it ran\n");
    throw std::runtime_error("disk full");
}

using runner::ignored;
using runner::should_panic;

// One case a line.
// clang-format off
constexpr auto records = runner::test_records(
    RUNNER_RECORD(check_eq_fails),
    RUNNER_RECORD(check_eq_with_message_fails),
    ignored(RUNNER_RECORD(ignored_with_message), "needs a network"),
    ignored(RUNNER_RECORD(ignored_without_message)),
    RUNNER_RECORD(passes),
    RUNNER_RECORD(prints_and_passes),
    RUNNER_RECORD(prints_then_fails),
    RUNNER_RECORD(returns_failure_text),
    should_panic(RUNNER_RECORD(should_panic_any)),
    should_panic(RUNNER_RECORD(should_panic_not_failing)),
    should_panic(RUNNER_RECORD(should_panic_with_text), "out of range"),
    should_panic(RUNNER_RECORD(should_panic_wrong_text), "out of range"),
    RUNNER_RECORD(slow_integration),
    RUNNER_RECORD(throws_runtime_error));
// clang-format on

}  // namespace

int main(int argc, char** argv) {
    runner::test_main(runner::registry_of<records>, argc, argv);
    return 0;
}
