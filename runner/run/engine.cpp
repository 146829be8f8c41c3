/*
 * Reads a build engine's requests from environment variables, applies them to the run's options
 * and checks the paths they name. read_engine_requests collects them, apply_engine_requests merges
 * those that shape the run, and prepare_engine_files tries the files and directories before any
 * test runs. The premature exit mark and the infrastructure failure note read the environment
 * themselves and do not depend on the collected requests.
 */
#include "runner/run/engine.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include "runner/core/failure.hpp"
#include "runner/platform/file.hpp"
#include "runner/platform/paths.hpp"
#include "runner/platform/temp_dir.hpp"
#include "runner/text/decimal.hpp"

namespace runner {

namespace {

// An empty variable counts as unset, so no request ever carries an empty path.
std::optional<std::filesystem::path> path_setting(const EnvLookup& env, std::string_view name) {
    auto value = env(name);
    if (!value || value->empty()) return std::nullopt;
    return platform::path_from_text(*value);
}

Unexpected<Diagnostic> shard_error(std::string_view name, std::string_view value, std::string_view should_be) {
    return unexpected(
        Diagnostic{std::string(name) + " is `" + std::string(value) + "`, should be " + std::string(should_be) + "."});
}

Expected<std::optional<Shard>, Diagnostic> read_shard(const EnvLookup& env) {
    const auto total_text = env(env::total_shards);
    const auto index_text = env(env::shard_index);
    // The two variables go together: neither means no sharding, and one without the other is an
    // error.
    if (!total_text && !index_text) return std::optional<Shard>();
    if (!total_text) {
        return unexpected(
            Diagnostic{std::string(env::shard_index) + " is set, but " + std::string(env::total_shards) + " is not."});
    }
    if (!index_text) {
        return unexpected(
            Diagnostic{std::string(env::total_shards) + " is set, but " + std::string(env::shard_index) + " is not."});
    }
    // The limit is the largest std::size_t, the type both numbers are cast to below.
    constexpr auto max = std::numeric_limits<std::size_t>::max();
    const ParsedNumber total = parse_decimal(*total_text, max);
    // Refusing zero also keeps `total.value - 1` in the next message from wrapping around.
    if (!total.error.empty() || total.value == 0) {
        return shard_error(env::total_shards, *total_text, "a positive integer");
    }
    const ParsedNumber index = parse_decimal(*index_text, max);
    // Indexes count from zero: with a total of 4, 0 to 3 are accepted, and 4 is refused with "a
    // number from 0 to 3".
    if (!index.error.empty() || index.value >= total.value) {
        return shard_error(env::shard_index, *index_text,
                           "a number from 0 to " + std::to_string(total.value - 1) + " (" +
                               std::string(env::total_shards) + " is " + std::to_string(total.value) + ")");
    }
    return std::optional<Shard>(Shard{static_cast<std::size_t>(index.value), static_cast<std::size_t>(total.value)});
}

}  // namespace

Expected<EngineRequests, Diagnostic> read_engine_requests(const EnvLookup& env) {
    EngineRequests requests;
    // The shard is the only request that can fail here; paths are merely recorded and are tried in
    // prepare_engine_files.
    auto shard = read_shard(env);
    if (!shard) return unexpected(std::move(shard).error());
    requests.shard = *shard;
    requests.shard_status_file = path_setting(env, env::shard_status_file);
    requests.xml_output_file = path_setting(env, env::xml_output_file);
    if (auto filter = env(env::test_filter); filter && !filter->empty()) requests.filter = std::move(*filter);
    // Only the exact text "1" turns this on; an unset variable compares unequal.
    requests.fail_fast = env(env::engine_fail_fast) == "1";
    requests.test_tmpdir = path_setting(env, env::test_tmpdir);
    requests.undeclared_outputs_dir = path_setting(env, env::undeclared_outputs_dir);
    requests.infrastructure_failure_file = path_setting(env, env::infrastructure_failure_file);
    return requests;
}

bool under_engine(const EnvLookup& env) {
    return std::any_of(env::engine_all.begin(), env::engine_all.end(), [&](std::string_view name) {
        const auto value = env(name);
        return value && !value->empty();
    });
}

// Requests only add or replace: an absent one leaves the option as it was, and fail-fast already
// on is never turned off.
void apply_engine_requests(const EngineRequests& requests, RunOptions& options) {
    if (requests.shard) options.shard = requests.shard;
    if (requests.filter) options.filters.push_back(*requests.filter);
    if (requests.fail_fast) options.fail_fast = true;
}

std::string engine_path_error(std::string_view verb, std::string_view variable, const std::filesystem::path& path,
                              std::error_code error) {
    return "cannot " + std::string(verb) + ' ' + std::string(variable) + " `" + platform::path_text(path) +
           "`: " + describe(error);
}

namespace {

// Why a directory could not be made in `dir`, which is made when missing:
// its nearest existing ancestor must be a directory, in which one is made
// and at once removed.
Expected<void, std::error_code> check_directory_makeable(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    fs::path place = dir;
    std::error_code error;
    fs::file_status status = fs::status(place, error);
    // Climbs until something exists: for "a/b/c" with only "a" present, it looks at "a/b/c", "a/b"
    // and then "a". A missing relative path such as "out" has an empty parent, for which "."
    // stands in.
    while (status.type() == fs::file_type::not_found) {
        fs::path above = place.parent_path();
        if (above.empty()) above = ".";
        // A root directory is its own parent, so without this check a missing root would loop
        // forever.
        if (above == place) break;
        place = std::move(above);
        status = fs::status(place, error);
    }
    // If "out" is a regular file, "out/logs" climbs to "out" and is refused here.
    if (fs::exists(status) && !fs::is_directory(status)) {
        return unexpected(std::make_error_code(std::errc::not_a_directory));
    }
    auto tried = platform::TempDir::create_in(place, ".tmp");
    if (!tried) return unexpected(tried.error());
    return {};
}

}  // namespace

Expected<void, Diagnostic> prepare_engine_files(const EngineRequests& requests, bool listing) {
    if (requests.shard_status_file) {
        if (const auto touched = platform::touch_file(*requests.shard_status_file); !touched) {
            return unexpected(Diagnostic{
                engine_path_error("write", env::shard_status_file, *requests.shard_status_file, touched.error())});
        }
    }
    if (requests.infrastructure_failure_file) {
        if (const auto checked = platform::check_replaceable(*requests.infrastructure_failure_file); !checked) {
            return unexpected(Diagnostic{engine_path_error("write", env::infrastructure_failure_file,
                                                           *requests.infrastructure_failure_file, checked.error())});
        }
    }
    // The two files above are handled for listings too; the places below matter only to a run.
    if (listing) return {};
    if (requests.xml_output_file) {
        if (const auto checked = platform::check_replaceable(*requests.xml_output_file); !checked) {
            return unexpected(Diagnostic{
                engine_path_error("write", env::xml_output_file, *requests.xml_output_file, checked.error())});
        }
    }
    if (requests.test_tmpdir) {
        // Tried as the suite uses it: a directory made in it, here removed
        // at once.
        auto tried = platform::TempDir::create_in(*requests.test_tmpdir, ".tmp");
        if (!tried) {
            return unexpected(Diagnostic{
                engine_path_error("make a directory in", env::test_tmpdir, *requests.test_tmpdir, tried.error())});
        }
    }
    // This directory may still be missing, so its nearest existing ancestor is tried instead, and
    // the directory itself is not created here.
    if (requests.undeclared_outputs_dir) {
        if (const auto makeable = check_directory_makeable(*requests.undeclared_outputs_dir); !makeable) {
            return unexpected(Diagnostic{engine_path_error("make a directory in", env::undeclared_outputs_dir,
                                                           *requests.undeclared_outputs_dir, makeable.error())});
        }
    }
    return {};
}

// A failure does not throw: the caller has to ask failure(). At most one of path_ and failure_ is
// set, and neither is when the variable is unset or empty.
PrematureExitMark::PrematureExitMark(const EnvLookup& env) {
    const auto path = path_setting(env, env::premature_exit_file);
    if (!path) return;
    if (const auto touched = platform::touch_file(*path); !touched) {
        // Never deleted then: whatever stands there is not this run's.
        failure_ = engine_path_error("write", env::premature_exit_file, *path, touched.error());
    } else {
        path_ = path;
    }
}

// There is no destructor to delete the file, so a run that skips this call leaves the mark behind.
// A removal error is ignored, and clearing path_ makes a second call do nothing.
void PrematureExitMark::ended_normally() {
    if (path_) {
        std::error_code ignored;
        std::filesystem::remove(*path_, ignored);
    }
    path_.reset();
}

// Looks the path up in the environment rather than taking EngineRequests, so it can also be used
// when reading the requests is what failed.
void note_infrastructure_failure(const EnvLookup& env, std::string_view message) {
    if (const auto path = path_setting(env, env::infrastructure_failure_file)) {
        (void)platform::write_file(*path, std::string(message) + "\n");
    }
}

}  // namespace runner
