#include <windows.h>

#include "runner/platform/console.hpp"

namespace runner::platform {

ConsoleColours ConsoleColours::of_standard_output() {
    HANDLE handle = ::GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    // Fails for a pipe, a file, or no standard output at all.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || ::GetConsoleScreenBufferInfo(handle, &info) == 0) {
        return ConsoleColours(nullptr, console_default_attributes, false);
    }
    const WORD attributes = info.wAttributes != 0 ? info.wAttributes : console_default_attributes;
    return ConsoleColours(handle, attributes, true);
}

void ConsoleColours::set_colour(int colour) const {
    if (!console_) return;
    // A console that refuses the change shows the word uncoloured: nothing
    // in the report depends on it.
    ::SetConsoleTextAttribute(handle_, attributes_with_colour(original_, colour));
}

void ConsoleColours::reset() const {
    if (!console_) return;
    ::SetConsoleTextAttribute(handle_, original_);
}

}  // namespace runner::platform
