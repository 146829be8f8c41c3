#pragma once

// The JUnit document for CI servers (runner/report/junit_file_writer.hpp) and
// the files it goes to: KIVO_TEST_JUNIT's, and a build engine's
// XML_OUTPUT_FILE. Each is written whole (platform::replace_file) at the
// end of a run, passing or failing, and of a run that a stop signal ended,
// also when the process must end while its output is stuck.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/base/diagnostic.hpp"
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

// Whether KIVO_TEST_JUNIT's `setting` names a directory in which each run
// writes a file of its own, so that runs side by side (one process per
// test, shards) never replace each other's: it ends with a path separator,
// or is an existing directory.
bool names_junit_directory(const std::filesystem::path& setting);

// The file of one run in `directory`, which is made with its parents when
// missing: "<program>.<test>.xml" for a run that selected the one test
// `only`, else "<program>-<unique>.xml", with random letters and digits for
// the unique part. In the names, characters other than ASCII letters,
// digits, '.', '_' and '-' become '_', and a program's ".exe" goes. The
// message in the form of engine_path_error when the directory cannot be
// made.
Expected<std::filesystem::path, Diagnostic> junit_file_in_directory(const std::filesystem::path& directory,
                                                                    std::string_view program,
                                                                    std::optional<std::string_view> only);

// Whether the KIVO_TEST_JUNIT file could be written now, as
// prepare_engine_files tries the engine's, leaving nothing there; the error
// in the form of engine_path_error.
Expected<void, Diagnostic> check_junit_file(const std::filesystem::path& path);

// Whether any of `places` is the file that standard output or the log file
// (`log_file`, when given) goes to, which the document would replace at the
// end of the run: the message naming the setting and the path of the
// first, in the form of engine_path_error.
Expected<void, Diagnostic> check_junit_places_apart(const std::vector<JunitFilePlace>& places,
                                                    const std::optional<std::filesystem::path>& log_file);

// The document of one run and where it goes. The run's events, the
// writing and a last write before the process ends by a stop signal may
// come from different threads: each takes the document's lock, and the
// document is written once.
class JunitFiles {
public:
    JunitFiles(std::vector<JunitFilePlace> places, JunitFileConfig config);

    // Takes the run's events, measured times included; those that come
    // once the document is complete are dropped.
    ReportWriter& writer() { return events_; }

    // Writes the completed document to every place; the message of each
    // that could not be written, naming its setting and path. Once: a later
    // call writes nothing.
    std::vector<std::string> write();

    // For a run that `signal` stopped: completes the document with the
    // tests still running cut short, then writes it as write() does.
    std::vector<std::string> write_interrupted(int signal);

    // For a process that `signal` ends now, whatever its other threads are
    // stuck in: writes the document as write_interrupted does, unless it is
    // written already, and waits for that write, or one under way, at most
    // `limit`: the messages of the places that could not be written, or
    // nullopt when the write did not end in time.
    std::optional<std::vector<std::string>> write_before_exit(int signal, std::chrono::milliseconds limit);

private:
    struct State;

    class Events final : public ReportWriter {
    public:
        explicit Events(State& state) : state_(state) {}
        void report_run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) override;
        void report_test_start(const TestRecord& record) override;
        void report_failure_details(const TestRecord& record, const FailureDetails& details) override;
        void report_tries(const TestRecord& record, const TestTries& tries) override;
        void report_result(const TestRecord& record, const RunResult& result,
                           std::optional<std::chrono::nanoseconds> exec_time, std::string_view output,
                           const RunState& state) override;
        bool report_run_end(const RunState& state) override;

    private:
        State& state_;
    };

    // Shared with a last write that may outlive the wait for it.
    std::shared_ptr<State> state_;
    Events events_;
};

}  // namespace runner
