#include "runner/run/engine.hpp"

#include <unistd.h>

#include <limits>

#include "runner/platform/file.hpp"
#include "runner/text/decimal.hpp"

namespace runner {

namespace {

std::optional<std::filesystem::path> path_setting(const EnvLookup& env, std::string_view name) {
    auto value = env(name);
    if (!value || value->empty()) return std::nullopt;
    return std::filesystem::path(std::move(*value));
}

FatalSetting shard_error(std::string_view name, std::string_view value, std::string_view should_be) {
    return {std::string(name) + " is `" + std::string(value) + "`, should be " + std::string(should_be) + "."};
}

std::variant<std::optional<Shard>, FatalSetting> read_shard(const EnvLookup& env) {
    const auto total_text = env(env::total_shards);
    const auto index_text = env(env::shard_index);
    if (!total_text && !index_text) return std::optional<Shard>();
    if (!total_text) {
        return FatalSetting{std::string(env::shard_index) + " is set, but " + std::string(env::total_shards) +
                            " is not."};
    }
    if (!index_text) {
        return FatalSetting{std::string(env::total_shards) + " is set, but " + std::string(env::shard_index) +
                            " is not."};
    }
    constexpr auto max = std::numeric_limits<std::size_t>::max();
    const ParsedNumber total = parse_decimal(*total_text, max);
    if (!total.error.empty() || total.value == 0) {
        return shard_error(env::total_shards, *total_text, "a positive integer");
    }
    const ParsedNumber index = parse_decimal(*index_text, max);
    if (!index.error.empty() || index.value >= total.value) {
        return shard_error(env::shard_index, *index_text,
                           "a number from 0 to " + std::to_string(total.value - 1) + " (" +
                               std::string(env::total_shards) + " is " + std::to_string(total.value) + ")");
    }
    return std::optional<Shard>(
        Shard{static_cast<std::size_t>(index.value), static_cast<std::size_t>(total.value)});
}

}  // namespace

std::variant<EngineRequests, FatalSetting> read_engine_requests(const EnvLookup& env) {
    EngineRequests requests;
    auto shard = read_shard(env);
    if (auto* fatal = std::get_if<FatalSetting>(&shard)) return std::move(*fatal);
    requests.shard = std::get<std::optional<Shard>>(shard);
    requests.shard_status_file = path_setting(env, env::shard_status_file);
    requests.xml_output_file = path_setting(env, env::xml_output_file);
    if (auto filter = env(env::test_filter); filter && !filter->empty()) requests.filter = std::move(*filter);
    requests.fail_fast = env(env::engine_fail_fast) == "1";
    return requests;
}

void apply_engine_requests(const EngineRequests& requests, RunOptions& options) {
    if (requests.shard) options.shard = requests.shard;
    if (requests.filter) options.filters.push_back(*requests.filter);
    if (requests.fail_fast) options.fail_fast = true;
}

PrematureExitMark::PrematureExitMark(const EnvLookup& env) : path_(path_setting(env, env::premature_exit_file)) {
    if (path_) (void)platform::touch_file(*path_);
}

void PrematureExitMark::ended_normally() {
    if (path_) ::unlink(path_->c_str());
    path_.reset();
}

void note_infrastructure_failure(const EnvLookup& env, std::string_view message) {
    if (const auto path = path_setting(env, env::infrastructure_failure_file)) {
        (void)platform::write_file(*path, std::string(message) + "\n");
    }
}

}  // namespace runner
