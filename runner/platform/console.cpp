#include "runner/platform/console.hpp"

// No console here colours by text attributes: the handle of standard output
// is never a console, and its commands do nothing.

namespace runner::platform {

ConsoleColours ConsoleColours::of_standard_output() {
    return ConsoleColours(nullptr, console_default_attributes, false);
}

std::optional<ConsoleColours> console_colours_of_standard_output() { return std::nullopt; }

void ConsoleColours::set_colour(int) const {}

void ConsoleColours::reset() const {}

}  // namespace runner::platform
