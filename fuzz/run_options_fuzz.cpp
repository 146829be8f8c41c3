// The run command line and the runner's environment settings. Input: tokens
// separated by NUL bytes; the first is the program name, the tokens up to the
// next empty one are the arguments, those after it "NAME=VALUE" settings.
//
// Invariants: parsing ends in options, the help screen, a usage error or a
// fatal setting, never in an escaping exception; an error message is not
// empty and is one line unless an argument or setting put a line feed into
// it; the same input parses the same way twice; options hold what the
// arguments said (every filter is an argument, no worker count of 0, warn
// limits within critical limits).

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "runner/core/settings.hpp"
#include "runner/run/options.hpp"
#include "runner/text/utf8.hpp"

namespace {

struct Input {
    std::vector<std::string> args;
    std::map<std::string, std::string, std::less<>> env;
    bool has_line_feed = false;
};

Input read_input(std::string_view text) {
    Input input;
    input.has_line_feed = text.find('\n') != std::string_view::npos;
    bool in_env = false;
    for (;;) {
        const std::size_t end = text.find('\0');
        const std::string_view token = text.substr(0, end);
        if (in_env) {
            if (const std::size_t eq = token.find('='); eq != std::string_view::npos) {
                input.env.insert_or_assign(std::string(token.substr(0, eq)), std::string(token.substr(eq + 1)));
            }
        } else if (token.empty() && !input.args.empty()) {
            in_env = true;
        } else {
            input.args.emplace_back(token);
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return input;
}

void check_message(std::string_view message, const Input& input) {
    fuzz::require(!message.empty(), "an error message is empty");
    if (!input.has_line_feed) {
        fuzz::require(message.find('\n') == std::string_view::npos, "an error message spans lines", message);
    }
}

bool same(const runner::ParsedOptions& a, const runner::ParsedOptions& b) {
    if (a.warn_logfile_deprecated != b.warn_logfile_deprecated || a.outcome.index() != b.outcome.index()) return false;
    return std::visit(
        [&](const auto& first) {
            using T = std::decay_t<decltype(first)>;
            const T& second = std::get<T>(b.outcome);
            if constexpr (std::is_same_v<T, runner::RunOptions>) return first == second;
            if constexpr (std::is_same_v<T, runner::HelpRequested>) return first.text == second.text;
            if constexpr (std::is_same_v<T, runner::UsageError> || std::is_same_v<T, runner::Diagnostic>) {
                return first.message == second.message;
            }
        },
        a.outcome);
}

void check_limits(const runner::TimeLimits& limits) {
    fuzz::require(limits.warn.count() >= 0 && limits.warn <= limits.critical, "time limits out of order");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Input input = read_input(fuzz::as_text(data, size));
    // As the process environment serves it: a value that is not UTF-8 reads
    // as absent.
    const runner::EnvLookup env = [&input](std::string_view name) -> std::optional<std::string> {
        const auto found = input.env.find(name);
        if (found == input.env.end() || !runner::is_well_formed_utf8(found->second)) return std::nullopt;
        return found->second;
    };

    const runner::ParsedOptions parsed = runner::parse_options(input.args, env);
    fuzz::require(same(parsed, runner::parse_options(input.args, env)), "the same input parsed differently");

    if (const auto* error = std::get_if<runner::UsageError>(&parsed.outcome)) {
        check_message(error->message, input);
    } else if (const auto* fatal = std::get_if<runner::Diagnostic>(&parsed.outcome)) {
        check_message(fatal->message, input);
    } else if (const auto* help = std::get_if<runner::HelpRequested>(&parsed.outcome)) {
        fuzz::require(help->text.starts_with("Usage: ") && help->text.ends_with("\n"), "a help screen out of shape",
                      help->text);
    } else {
        const auto& options = std::get<runner::RunOptions>(parsed.outcome);
        for (const std::string& filter : options.filters) {
            fuzz::require(std::find(input.args.begin() + 1, input.args.end(), filter) != input.args.end(),
                          "a filter that is no argument", filter);
        }
        fuzz::require(!options.worker_count || *options.worker_count > 0, "a worker count of 0");
        if (options.time_options) {
            check_limits(options.time_options->unit);
            check_limits(options.time_options->integration);
            check_limits(options.time_options->doc);
        }
    }

    // The worker count is read at run start, outside parse_options.
    const auto threads = runner::env::read_threads(env);
    if (!threads) {
        check_message(threads.error().message, input);
    } else if (const auto& count = *threads) {
        fuzz::require(*count > 0, "a worker count of 0 from the environment");
    }
    return 0;
}
