/*
 * Both functions end in `write_line`, which owns its copy of the text and so can append the line
 * feed in place before inserting it.
 */
#include "kivo/messages.hpp"

#include <ostream>
#include <utility>

namespace kivo {

namespace {

void write_line(std::ostream& stream, std::string text) {
    text += '\n';
    stream << text;
}

}  // namespace

void note(const Context& context, std::string text) { write_line(context.err, std::move(text)); }

int fail(const Context& context, std::string_view message) {
    write_line(context.err, "error: " + std::string(message));
    return exit_failure;
}

}  // namespace kivo
