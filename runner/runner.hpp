#pragma once

// The runner's entry: what a suite's main calls.

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "runner/check.hpp"
#include "runner/core/test_record.hpp"

namespace runner {

// A name and a value that the suite adds to the properties of its JUnit file
// for CI servers (KIVO_TEST_JUNIT), after the runner's own: what the runner
// cannot know, such as the tool the suite runs.
struct ReportProperty {
    std::string name;
    std::string value;
};

// Reads the command line that `main` received (`argc` and `argv`, the
// program's path first) and the runner's environment settings, then lists or
// runs the selected tests of `tests` and reports them. `tests` must be in
// strictly ascending byte order of their names (registration.hpp builds such
// a registry). Returns when every selected test passed, or after a listing or
// the help screen; ends the process with exit status 101 itself after a
// failed run, a bad command line or an output error. SIGINT, SIGTERM and
// SIGHUP stop the run (their tools ended, their sandboxes deleted) and then
// end the process by that signal. `properties` go to the JUnit file for CI
// servers. `expectation_dir` is where the suite keeps the expectation files
// that KIVO_TEST_UPDATE_GOLDEN rewrites (kit.hpp): with that setting on, a
// run refuses to start, with exit status 101, when the directory cannot be
// written, under a build engine, and when CI is set to a true value; after
// the report it names on standard error each file rewritten and how many.
void test_main(std::span<const TestRecord* const> tests, int argc, const char* const* argv,
               std::span<const ReportProperty> properties = {},
               const std::optional<std::filesystem::path>& expectation_dir = std::nullopt);

}  // namespace runner
