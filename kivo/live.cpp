/*
 * Turns a command line into one handler call and an exit status. run passes the arguments to
 * run_top, which answers help itself and hands what follows "live" to run_live; that looks the
 * name up in a constant table, checks the operand count and calls the row's handler. Usage errors
 * carry the usage text of the level reached, and an exception derived from std::exception ends in
 * run as a failure.
 */
#include "kivo/live.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <ostream>
#include <string>

#include "kivo/agent_id.hpp"
#include "kivo/command.hpp"
#include "kivo/context_commands.hpp"
#include "kivo/list_commands.hpp"
#include "kivo/messages.hpp"
#include "kivo/pick_spec.hpp"
#include "kivo/pulse_wait.hpp"
#include "kivo/usage.hpp"

namespace kivo {

namespace {

// Lookup, usage text and dispatch all read this table. The two numbers in a row are the least and
// the most operands. The array size must follow the rows: with too few rows, the rest would be
// value-initialised entries.
constexpr std::array<Subcommand, 8> subcommands{{
    {"list", "", "List live agents", 0, 0, list_live},
    {"list-psyches", "", "List agents that have a saved context", 0, 0, list_psyches},
    {"pulse-wait", "<SECONDS>", "Wait one pulse period (at least 60 seconds)", 1, 1, pulse_wait},
    {"psyche-download", "<ID>", "Print an agent's saved context", 1, 1, psyche_download},
    {"clear-psyche", "<ID>", "Remove an agent's saved context", 1, 1, clear_psyche},
    {"context-save", "<ID> <SUMMARY>", "Save a summary as an agent's context", 2, 2, context_save},
    {"fork", "<SRC> <NEW>", "Start an agent from a copy of another's saved context", 2, 2, fork_agent},
    {"pick-spec", "[--resolve <ID>]", "Propose an agent to work with, as JSON", 0, 2, pick_spec},
}};

int run_live(Args args, const Context& context) {
    if (args.empty()) {
        return usage_error(context, "'kivo live' requires a subcommand", live_usage(subcommands));
    }
    const std::string& name = args[0];
    // Help is recognised in this position alone. After a subcommand --help is an operand, so
    // "context-save testid --help" saves that text.
    if (name == "-h" || name == "--help") {
        context.out << live_usage(subcommands);
        return exit_success;
    }
    const auto command = std::find_if(subcommands.begin(), subcommands.end(),
                                      [&](const Subcommand& candidate) { return candidate.name == name; });
    if (command == subcommands.end()) {
        return usage_error(context, "unrecognized subcommand '" + printable(name) + "'", live_usage(subcommands));
    }
    const Args operands = args.subspan(1);
    const Call call{context, *command, operands};
    // A handler can rely on at least min_args operands. The range alone cannot refuse a single
    // operand to pick-spec, whose limits are 0 and 2, so that handler has to.
    if (operands.size() < command->min_args || operands.size() > command->max_args) {
        return usage_error(call, "wrong number of arguments for '" + std::string(command->name) + "'");
    }
    return command->handler(call);
}

int run_top(Args args, const Context& context) {
    if (args.empty()) {
        return usage_error(context, "a command is required", top_usage());
    }
    const std::string& command = args[0];
    if (command == "-h" || command == "--help") {
        context.out << top_usage();
        return exit_success;
    }
    if (command == "live") {
        return run_live(args.subspan(1), context);
    }
    if (command.starts_with('-')) {
        return usage_error(context, "unexpected argument '" + printable(command) + "'", top_usage());
    }
    return usage_error(context, "unrecognized subcommand '" + printable(command) + "'", top_usage());
}

}  // namespace

int run(std::span<const std::string> args, const Context& context) {
    // Nothing escapes as a crash: a failed allocation or a file system error
    // nobody expected still ends as a message and exit status 1.
    try {
        return run_top(args, context);
    } catch (const std::exception& e) {
        return fail(context, e.what());
    }
}

}  // namespace kivo
