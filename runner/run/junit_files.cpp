/*
 * Works out where the JUnit documents go, checks those paths, and writes the document once, after
 * a normal end or an interruption. Run events pass through JunitFiles::Events into the one writer
 * held in State, and State::write() puts its document in every place. A single mutex guards the
 * writer and two flags: `complete` shuts out further events, and `written` stops a second write.
 * The State is shared, so that the thread started by write_before_exit() can go on using it by
 * itself.
 */
#include "runner/run/junit_files.hpp"

#include <future>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include "runner/core/settings.hpp"
#include "runner/platform/file.hpp"
#include "runner/platform/paths.hpp"

namespace runner {

// Each place carries the name of the variable that asked for it, which error messages quote. The
// runner's own setting comes first; both, one or neither may be present.
std::vector<JunitFilePlace> junit_file_places(const std::optional<std::filesystem::path>& setting,
                                              const EngineRequests& requests) {
    std::vector<JunitFilePlace> places;
    if (setting) places.push_back({env::junit_file, *setting});
    if (requests.xml_output_file) places.push_back({env::xml_output_file, *requests.xml_output_file});
    return places;
}

// A path that ends in a separator, such as "out/", names a directory even before it exists. Plain
// "out" does so only if a directory is there already, and is otherwise taken as a file to be made.
bool names_junit_directory(const std::filesystem::path& setting) {
    if (!setting.has_filename()) return true;
    std::error_code error;
    // The overload with an error code does not throw, and gives false when the path cannot be
    // looked at.
    return std::filesystem::is_directory(setting, error);
}

namespace {

// `name` as a part of a file name that every system takes.
std::string file_name_part(std::string_view name) {
    std::string part(name);
    for (char& c : part) {
        // Works byte by byte, so a character of two bytes becomes two underscores. Separators are
        // replaced as well, which keeps the name inside its directory: "a/b" becomes "a_b".
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '-';
        if (!plain) c = '_';
    }
    // Most systems take 255 bytes for a name; the rest of it needs some.
    constexpr std::size_t longest = 200;
    // Only ASCII is left by now, so the cut cannot split a character.
    if (part.size() > longest) part.resize(longest);
    return part;
}

// Twelve characters out of 36 give about 4.7e18 names. Uniqueness rests on chance alone; the
// directory is not searched for the name.
std::string unique_part() {
    constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device source;
    std::string part(12, ' ');
    for (char& c : part) c = letters[source() % letters.size()];
    return part;
}

}  // namespace

// With `only` the name is fixed, so a repeated run replaces its own file: "suite.EXE" and "a::b"
// give "suite.a__b.xml". Without it a random part follows a dash, and each call gives a new name.
Expected<std::filesystem::path, Diagnostic> junit_file_in_directory(const std::filesystem::path& directory,
                                                                    std::string_view program,
                                                                    std::optional<std::string_view> only) {
    std::error_code error;
    // A directory that exists already is no error, so the error code is tested and not the
    // returned bool, which is false in that case.
    std::filesystem::create_directories(directory, error);
    if (error) return unexpected(Diagnostic{engine_path_error("write", env::junit_file, directory, error)});
    std::string_view stem = program;
    // More than 4, not at least 4, so that a program called just ".exe" keeps a name.
    if (stem.size() > 4) {
        std::string extension(stem.substr(stem.size() - 4));
        // Lowers a copy for the comparison; the stem keeps its own case.
        for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (extension == ".exe") stem.remove_suffix(4);
    }
    const std::string name = only ? file_name_part(stem) + '.' + file_name_part(*only) + ".xml"
                                  : file_name_part(stem) + '-' + unique_part() + ".xml";
    return directory / platform::path_from_text(name);
}

Expected<void, Diagnostic> check_junit_file(const std::filesystem::path& path) {
    if (const auto checked = platform::check_replaceable(path); !checked) {
        return unexpected(Diagnostic{engine_path_error("write", env::junit_file, path, checked.error())});
    }
    return {};
}

// The methods take no lock themselves. Their callers hold `mutex` around them, which lets
// write_interrupted() end the document and write it as one step.
struct JunitFiles::State {
    State(std::vector<JunitFilePlace> where, JunitFileConfig config)
        : places(std::move(where)), writer(std::move(config)) {}

    // Under the lock.
    std::vector<std::string> write() {
        // An empty list therefore means either that no place failed or that the document had been
        // written before.
        if (written) return {};
        // Set before any file is tried, so a failed place is reported once and not tried again.
        written = true;
        std::vector<std::string> failures;
        const std::vector<std::string_view> document = writer.document();
        for (const JunitFilePlace& place : places) {
            // A place that fails does not keep the others from getting the document.
            if (const auto replaced = platform::replace_file(place.path, document); !replaced) {
                failures.push_back(engine_path_error("write", place.variable, place.path, replaced.error()));
            }
        }
        return failures;
    }

    // Under the lock.
    std::vector<std::string> write_interrupted(int signal) {
        // A run that ended normally but was not written yet keeps its proper ending; only an
        // unfinished document is closed as interrupted.
        if (!complete) {
            writer.end_interrupted(signal);
            complete = true;
        }
        return write();
    }

    const std::vector<JunitFilePlace> places;
    std::mutex mutex;
    JunitFileWriter writer;
    // No event changes the document any more.
    bool complete = false;
    // Apart from `complete`, because the end of the run only finishes the document and the files
    // are written by a later call.
    bool written = false;
};

// Here and in the other events the lock is held for the whole call, and an event that arrives
// after the document is complete is dropped: tests may still be running when an interruption has
// closed it.
void JunitFiles::Events::report_run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) {
    const std::lock_guard lock(state_.mutex);
    if (!state_.complete) state_.writer.report_run_start(test_count, shuffle_seed);
}

void JunitFiles::Events::report_test_start(const TestRecord& record) {
    const std::lock_guard lock(state_.mutex);
    if (!state_.complete) state_.writer.report_test_start(record);
}

void JunitFiles::Events::report_failure_details(const TestRecord& record, const FailureDetails& details) {
    const std::lock_guard lock(state_.mutex);
    if (!state_.complete) state_.writer.report_failure_details(record, details);
}

void JunitFiles::Events::report_tries(const TestRecord& record, const TestTries& tries) {
    const std::lock_guard lock(state_.mutex);
    if (!state_.complete) state_.writer.report_tries(record, tries);
}

void JunitFiles::Events::report_result(const TestRecord& record, const RunResult& result,
                                       std::optional<std::chrono::nanoseconds> exec_time, std::string_view output,
                                       const RunState& state) {
    const std::lock_guard lock(state_.mutex);
    if (!state_.complete) state_.writer.report_result(record, result, exec_time, output, state);
}

bool JunitFiles::Events::report_run_end(const RunState& state) {
    const std::lock_guard lock(state_.mutex);
    // The interruption has already ended the document, so the outcome is taken from the state and
    // the writer is left alone.
    if (state_.complete) return state.success();
    state_.complete = true;
    return state_.writer.report_run_end(state);
}

namespace {

// Whether `a` and `b` name one file, made or still to be made.
bool same_place(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code error;
    // Finds one existing file under two names, such as through a link. With a file still to be
    // made this cannot succeed, so the paths are compared instead.
    if (std::filesystem::equivalent(a, b, error)) return true;
    // Resolves the part of the path that exists and tidies the rest, so "out/../x.xml" and "x.xml"
    // can match before either is made. If either cannot be resolved, they count as different.
    const std::filesystem::path canonical_a = std::filesystem::weakly_canonical(a, error);
    if (error) return false;
    const std::filesystem::path canonical_b = std::filesystem::weakly_canonical(b, error);
    return !error && canonical_a == canonical_b;
}

}  // namespace

// Stops at the first place that clashes, and its message names the variable to change. Without a
// log file only standard output is compared.
Expected<void, Diagnostic> check_junit_places_apart(const std::vector<JunitFilePlace>& places,
                                                    const std::optional<std::filesystem::path>& log_file) {
    for (const JunitFilePlace& place : places) {
        const auto refused = [&place](std::string_view reason) {
            return unexpected(Diagnostic{"cannot write " + std::string(place.variable) + " `" +
                                         platform::path_text(place.path) + "`: " + std::string(reason) +
                                         "; name another file"});
        };
        // With output sent to a file, as in `suite > out.xml`, a document of the same name would
        // take the place of the report.
        if (platform::is_file_of_stream(place.path, stdout)) {
            return refused("it is the file standard output goes to, which the report is written in");
        }
        if (log_file && same_place(place.path, *log_file)) return refused("it is the log file (--logfile)");
    }
    return {};
}

// Events is built on the State itself, so state_ has to be set up before events_.
JunitFiles::JunitFiles(std::vector<JunitFilePlace> places, JunitFileConfig config)
    : state_(std::make_shared<State>(std::move(places), std::move(config))), events_(*state_) {}

std::vector<std::string> JunitFiles::write() {
    const std::lock_guard lock(state_->mutex);
    return state_->write();
}

std::vector<std::string> JunitFiles::write_interrupted(int signal) {
    const std::lock_guard lock(state_->mutex);
    return state_->write_interrupted(signal);
}

// Gives nullopt when the write did not finish within `limit` or no thread could be started. A list
// means that it did finish, and is empty if no place failed.
std::optional<std::vector<std::string>> JunitFiles::write_before_exit(int signal, std::chrono::milliseconds limit) {
    // On a thread of its own, which the process may end with it: a write
    // under way holds the lock, and a FIFO with no reader holds the write.
    auto promise = std::make_shared<std::promise<std::vector<std::string>>>();
    // The promise is shared with the thread, which may still set it after this function has given
    // up waiting.
    std::future<std::vector<std::string>> written = promise->get_future();
    try {
        // Captures the shared state and not `this`, so the thread does not depend on the
        // JunitFiles object still being there.
        std::thread([state = state_, promise, signal] {
            std::vector<std::string> failures;
            {
                // The inner block frees the lock before the promise is set, so the waiting caller
                // wakes to a free mutex.
                const std::lock_guard lock(state->mutex);
                failures = state->write_interrupted(signal);
            }
            promise->set_value(std::move(failures));
        }).detach();
    } catch (const std::system_error&) {
        return std::nullopt;  // no thread to be had: the process ends without the document
    }
    // Giving up here does not block: a future taken from a promise, unlike one from std::async,
    // does not wait in its destructor.
    if (written.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return written.get();
}

}  // namespace runner
