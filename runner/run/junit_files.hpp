#pragma once

// The JUnit document for CI servers (runner/report/junit_file_writer.hpp) and
// the files it goes to: KIVO_TEST_JUNIT's, and a build engine's
// XML_OUTPUT_FILE. Each is written whole, through a temporary file beside
// it, at the end of a run, passing or failing, and of a run that a stop
// signal ended.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/base/expected.hpp"
#include "runner/report/junit_file_writer.hpp"
#include "runner/run/engine.hpp"

namespace runner {

// A file the document goes to, and the setting that named it.
struct JunitFilePlace {
    std::string_view variable;
    std::filesystem::path path;
};

// KIVO_TEST_JUNIT's file, then the engine's; empty when neither is asked for.
std::vector<JunitFilePlace> junit_file_places(const std::optional<std::filesystem::path>& setting,
                                              const EngineRequests& requests);

// Whether the KIVO_TEST_JUNIT file could be written now, as
// prepare_engine_files tries the engine's, leaving nothing there; the error
// in the form of engine_path_error.
Expected<void, std::string> check_junit_file(const std::filesystem::path& path);

// The document of one run and where it goes.
class JunitFiles {
public:
    JunitFiles(std::vector<JunitFilePlace> places, JunitFileConfig config);

    // Takes the run's events, measured times included.
    ReportWriter& writer() { return writer_; }

    // For a run that `signal` stopped: completes the document with the tests
    // still running cut short.
    void end_interrupted(int signal) { writer_.end_interrupted(signal); }

    // Writes the completed document to every place; the message of each
    // that could not be written, naming its setting and path.
    std::vector<std::string> write();

private:
    std::vector<JunitFilePlace> places_;
    JunitFileWriter writer_;
};

}  // namespace runner
