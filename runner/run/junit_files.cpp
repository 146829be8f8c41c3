#include "runner/run/junit_files.hpp"

#include <system_error>
#include <utility>

#include "runner/core/settings.hpp"
#include "runner/platform/file.hpp"

namespace runner {

std::vector<JunitFilePlace> junit_file_places(const std::optional<std::filesystem::path>& setting,
                                              const EngineRequests& requests) {
    std::vector<JunitFilePlace> places;
    if (setting) places.push_back({env::junit_file, *setting});
    if (requests.xml_output_file) places.push_back({env::xml_output_file, *requests.xml_output_file});
    return places;
}

Expected<void, std::string> check_junit_file(const std::filesystem::path& path) {
    if (const std::error_code error = platform::check_replaceable(path)) {
        return unexpected(engine_path_error("write", env::junit_file, path, error));
    }
    return {};
}

JunitFiles::JunitFiles(std::vector<JunitFilePlace> places, JunitFileConfig config)
    : places_(std::move(places)), writer_(std::move(config)) {}

std::vector<std::string> JunitFiles::write() {
    std::vector<std::string> failures;
    const std::vector<std::string_view> document = writer_.document();
    for (const JunitFilePlace& place : places_) {
        if (const std::error_code error = platform::replace_file(place.path, document)) {
            failures.push_back(engine_path_error("write", place.variable, place.path, error));
        }
    }
    return failures;
}

}  // namespace runner
