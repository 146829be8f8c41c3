/*
 * Builds the help texts and writes the usage errors. The command list and the usage of a single
 * subcommand both take their wording from synopsis, so a command reads the same in either. Only
 * usage_error writes to a stream; the other functions return text.
 */
#include "kivo/usage.hpp"

#include <algorithm>
#include <cstddef>
#include <ostream>

#include "kivo/system.hpp"

namespace kivo {

namespace {

std::string synopsis(const Subcommand& command) {
    std::string text(command.name);
    // A command without operands gets no trailing space, which would otherwise count towards the
    // column width in live_usage.
    if (!command.operands.empty()) {
        text += ' ';
        text += command.operands;
    }
    return text;
}

}  // namespace

std::string top_usage() {
    return "Usage: kivo <COMMAND>\n"
           "\n"
           "Commands:\n"
           "  live  Work with live agents and their saved contexts\n"
           "\n"
           "Options:\n"
           "  -h, --help  Print help\n";
}

std::string live_usage(std::span<const Subcommand> commands) {
    std::size_t width = 0;
    for (const auto& command : commands) {
        width = std::max(width, synopsis(command).size());
    }
    std::string text =
        "Usage: kivo live <COMMAND>\n"
        "\n"
        "Work with live agents and their saved contexts.\n"
        "\n"
        "Commands:\n";
    for (const auto& command : commands) {
        const std::string shown = synopsis(command);
        // The width is the longest synopsis, so the subtraction cannot wrap. With synopses of 4
        // and 9 characters the padding is 7 and 2 spaces, and both descriptions start in the same
        // column.
        text += "  " + shown + std::string(width - shown.size() + 2, ' ');
        text += command.about;
        text += '\n';
    }
    text +=
        "\n"
        "Options:\n"
        "  -h, --help  Print help\n"
        "\n";
    text += state_dir_help();
    return text;
}

std::string subcommand_usage(const Subcommand& command) {
    return "Usage: kivo live " + synopsis(command) + "\n\nFor more information, try 'kivo live --help'.\n";
}

int usage_error(const Context& context, std::string_view message, const std::string& usage) {
    context.err << "error: " + std::string(message) + "\n\n" + usage;
    return exit_usage;
}

int usage_error(const Call& call, std::string_view message) {
    return usage_error(call.context, message, subcommand_usage(call.command));
}

}  // namespace kivo
