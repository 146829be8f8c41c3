#pragma once

// The protocol by which a build engine that runs this program as a test asks,
// through environment variables, for one shard of the tests, a name filter,
// fail-fast, and files: a JUnit document of the run, a mark that the run
// ended normally, a note that the runner itself failed. Each request counts
// only when its variable is set; with none set, a run is exactly as without
// an engine.

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "runner/base/diagnostic.hpp"
#include "runner/base/env_names.hpp"
#include "runner/base/expected.hpp"
#include "runner/core/settings.hpp"
#include "runner/run/options.hpp"

namespace runner {

struct EngineRequests {
    std::optional<Shard> shard;
    std::optional<std::filesystem::path> shard_status_file;
    std::optional<std::filesystem::path> xml_output_file;
    std::optional<std::string> filter;
    bool fail_fast = false;
    std::optional<std::filesystem::path> test_tmpdir;  // where the suite makes its sandboxes
    // Where the suite copies a failing test's sandbox, made when missing.
    std::optional<std::filesystem::path> undeclared_outputs_dir;
    std::optional<std::filesystem::path> infrastructure_failure_file;
};

// The requests of the environment; a shard setting that is incomplete, not a
// number, or out of range is fatal.
Expected<EngineRequests, Diagnostic> read_engine_requests(const EnvLookup& env);

// Whether a build engine runs this program as a test: any of its variables
// above is set and not empty.
bool under_engine(const EnvLookup& env);

// Applies the requests that shape the run to `options`: the shard, the
// filter (after the command line's) and fail-fast.
void apply_engine_requests(const EngineRequests& requests, RunOptions& options);

// "cannot <verb> <variable> `<path>`: <error>", the message of every engine
// file or directory that cannot be used.
std::string engine_path_error(std::string_view verb, std::string_view variable, const std::filesystem::path& path,
                              std::error_code error);

// Called once before any test runs, so that a path the engine got wrong
// stops the run at its start rather than after every test: touches the
// shard status file, tries the place of the infrastructure failure file,
// and for a run (`listing` false) the places of the JUnit document, of the
// sandboxes and of their copies (a directory, or one that can be made),
// leaving nothing there. The error is the first one met, in the form of
// engine_path_error.
Expected<void, Diagnostic> prepare_engine_files(const EngineRequests& requests, bool listing);

// TEST_PREMATURE_EXIT_FILE, when set: created when this is made, deleted by
// ended_normally(). A process that dies first leaves it, which tells the
// engine the run did not end.
class PrematureExitMark {
public:
    explicit PrematureExitMark(const EnvLookup& env);
    PrematureExitMark(const PrematureExitMark&) = delete;
    PrematureExitMark& operator=(const PrematureExitMark&) = delete;
    void ended_normally();
    // Why the mark could not be made, in the form of engine_path_error.
    const std::optional<std::string>& failure() const { return failure_; }

private:
    std::optional<std::filesystem::path> path_;  // set while the mark is this run's to delete
    std::optional<std::string> failure_;
};

// Writes `message` to TEST_INFRASTRUCTURE_FAILURE_FILE, when set, so that a
// broken setup is told apart from failing tests; best effort.
void note_infrastructure_failure(const EnvLookup& env, std::string_view message);

}  // namespace runner
