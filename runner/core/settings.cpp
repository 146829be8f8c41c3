/*
 * Turns environment text into typed settings. Each reader asks the lookup it is given and caches
 * nothing, so the outcome depends on that lookup alone. On/off settings come back as plain bools
 * and cannot fail, while readers that parse numbers or a path return an Expected whose error is a
 * Diagnostic for the user. For those, an absent setting is a success that yields an empty optional
 * or a default. Numbers go through parse_decimal with the largest value allowed, and a non-empty
 * error text marks a refusal.
 */
#include "runner/core/settings.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "runner/platform/environment.hpp"
#include "runner/platform/paths.hpp"
#include "runner/text/decimal.hpp"
#include "runner/text/utf8.hpp"

namespace runner {

namespace {

// The switches' common form: set, and not "0".
bool switched_on(const EnvLookup& env, std::string_view name) {
    // An empty value counts as on, and so do "00" and "false": the comparison is with the exact
    // text "0".
    const auto value = env(name);
    return value && *value != "0";
}

// chrono's millisecond count is signed; a limit beyond its range is as good
// as no limit, so it saturates instead of wrapping.
std::chrono::milliseconds to_millis(std::uint64_t value) {
    using std::chrono::milliseconds;
    // The maximum is made unsigned so that the comparison happens before the cast; with a 64-bit
    // count, 2^63 gives 2^63 - 1 and not a negative limit.
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<milliseconds::rep>::max());
    return milliseconds(static_cast<milliseconds::rep>(value < max ? value : max));
}

// Digits alone, after an optional "+": the form parse_decimal refuses only
// for being too large.
bool is_plain_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // all_of is true for an empty range, so the emptiness test is what turns away "" and a lone
    // "+".
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
    std::optional<std::string> text = platform::environment_variable(name);
    // Text that is not valid UTF-8 looks absent to the readers, so it leads to their defaults and
    // not to a Diagnostic.
    if (!text || !is_well_formed_utf8(*text)) return std::nullopt;
    return text;
}

namespace env {

bool read_nocapture(const EnvLookup& env) { return switched_on(env, nocapture); }

bool read_shuffle(const EnvLookup& env) { return switched_on(env, shuffle); }

Expected<std::optional<std::uint64_t>, Diagnostic> read_shuffle_seed(const EnvLookup& env) {
    const auto value = env(shuffle_seed);
    if (!value) return std::optional<std::uint64_t>();
    const ParsedNumber seed = parse_decimal(*value, std::numeric_limits<std::uint64_t>::max());
    if (!seed.error.empty()) {
        return unexpected(Diagnostic{std::string(shuffle_seed) + " is `" + *value + "`, should be a number."});
    }
    return std::optional<std::uint64_t>(seed.value);
}

Expected<std::optional<std::size_t>, Diagnostic> read_threads(const EnvLookup& env) {
    const auto value = env(threads);
    if (!value) return std::optional<std::size_t>();
    const ParsedNumber count = parse_decimal(*value, std::numeric_limits<std::size_t>::max());
    // Zero parses without an error, so it needs a test of its own; the seed reader above accepts
    // it.
    if (!count.error.empty() || count.value == 0) {
        return unexpected(Diagnostic{std::string(threads) + " is `" + *value + "`, should be a positive integer."});
    }
    return std::optional<std::size_t>(static_cast<std::size_t>(count.value));
}

Expected<TimeLimits, Diagnostic> read_time_limits(const EnvLookup& env, std::string_view name, TimeLimits absent) {
    const auto value = env(name);
    if (!value) return absent;
    // Splits at the first comma only, so "50,100,200" leaves "100,200" as the second part for
    // parse_decimal to judge.
    const auto comma = value->find(',');
    if (comma == std::string::npos) {
        return unexpected(Diagnostic{"Duration variable " + std::string(name) +
                                     " expected to have 2 numbers separated by comma, but got " + *value});
    }
    // The parts are cut from a view into `value`, which outlives them; substr on the string itself
    // would make temporaries and leave the views dangling.
    const std::string_view text = *value;
    std::array<std::uint64_t, 2> parsed{};
    const std::array<std::string_view, 2> parts{text.substr(0, comma), text.substr(comma + 1)};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const ParsedNumber number = parse_decimal(parts[i], std::numeric_limits<std::uint64_t>::max());
        if (!number.error.empty()) {
            return unexpected(Diagnostic{"Duration value in variable " + std::string(name) +
                                         " is expected to be a number, but got " + std::string(parts[i])});
        }
        parsed[i] = number.value;
    }
    // Compares the numbers as given, before to_millis caps them. Equal limits pass: "100,100" is
    // accepted, "200,100" is not.
    if (parsed[0] > parsed[1]) {
        return unexpected(Diagnostic{"Test execution warn time should be less or equal to the critical time"});
    }
    return TimeLimits{to_millis(parsed[0]), to_millis(parsed[1])};
}

// Unlike the switches, this tests presence alone, so "0" counts too.
bool read_allow_unstable(const EnvLookup& env) { return env(allow_unstable).has_value(); }

bool read_backtrace(const EnvLookup& env) { return switched_on(env, backtrace); }

bool read_keep_sandbox(const EnvLookup& env) { return switched_on(env, keep_sandbox); }

bool read_explain(const EnvLookup& env) { return switched_on(env, explain); }

bool read_update_golden(const EnvLookup& env) { return switched_on(env, update_golden); }

bool read_ci(const EnvLookup& env) {
    const auto value = env(ci);
    if (!value) return false;
    std::string lower = *value;
    // Lowers ASCII letters by hand, which keeps the result independent of the locale and avoids
    // passing negative chars to tolower.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return !lower.empty() && lower != "0" && lower != "false" && lower != "no" && lower != "off";
}

ColourConventions read_colour_conventions(const EnvLookup& env) {
    const auto no_color_value = env(no_color);
    // Both flags can come back true; which one wins is left to the caller.
    return {no_color_value && !no_color_value->empty(), switched_on(env, clicolor_force)};
}

Expected<std::optional<std::chrono::seconds>, Diagnostic> read_tool_timeout(const EnvLookup& env) {
    const auto value = env(tool_timeout);
    if (!value) return std::optional<std::chrono::seconds>();
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const ParsedNumber seconds = parse_decimal(*value, max);
    // Plain digits that fail to parse can only be too large, so they get a message naming the
    // maximum. This must come before the general refusal below, which would catch them as well.
    if (!seconds.error.empty() && is_plain_number(*value)) {
        return unexpected(Diagnostic{std::string(tool_timeout) + " is `" + *value + "`, should be at most " +
                                     std::to_string(max) + " seconds."});
    }
    if (!seconds.error.empty() || seconds.value == 0) {
        return unexpected(
            Diagnostic{std::string(tool_timeout) + " is `" + *value + "`, should be a positive number of seconds."});
    }
    // Beyond a century a limit is as good as none; the cap keeps later
    // arithmetic on clocks from overflowing.
    constexpr std::uint64_t century = std::uint64_t{100} * 365 * 24 * 3600;
    // The cap is 3,153,600,000 seconds: 60 stays 60, while 4,000,000,000 is cut down to it without
    // an error.
    return std::optional<std::chrono::seconds>(std::chrono::seconds(
        static_cast<std::chrono::seconds::rep>(seconds.value < century ? seconds.value : century)));
}

Expected<std::size_t, Diagnostic> read_retries(const EnvLookup& env) {
    const auto value = env(retries);
    if (!value) return std::size_t{0};
    // With max_retries as the parser's bound, a number that is too large and text that is no
    // number end in the same message.
    const ParsedNumber count = parse_decimal(*value, max_retries);
    if (!count.error.empty()) {
        return unexpected(Diagnostic{std::string(retries) + " is `" + *value +
                                     "`, should be a whole number from 0 to " + std::to_string(max_retries) + "."});
    }
    return static_cast<std::size_t>(count.value);
}

bool read_flaky_fails(const EnvLookup& env) { return switched_on(env, flaky_fails); }

Expected<std::optional<std::filesystem::path>, Diagnostic> read_junit_file(const EnvLookup& env) {
    auto value = env(junit_file);
    if (!value) return std::optional<std::filesystem::path>();
    if (value->empty()) {
        return unexpected(Diagnostic{std::string(junit_file) + " is ``, should be the path of a file."});
    }
    // Only emptiness is checked here, not whether the file can be written.
    return std::optional<std::filesystem::path>(platform::path_from_text(*value));
}

}  // namespace env
}  // namespace runner
