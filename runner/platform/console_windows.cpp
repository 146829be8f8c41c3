#include <windows.h>

#include <atomic>
#include <cstdlib>

#include "runner/platform/console.hpp"
#include "runner/platform/paths.hpp"

namespace runner::platform {

namespace {

// The console's output code page before show_utf8_on_console changed it,
// 0 while it is unchanged: the one piece of process-wide state the console
// needs, as what the process set outlives it in the console it leaves.
std::atomic<UINT> code_page_to_restore{0};

bool is_console(DWORD which) {
    const HANDLE handle = ::GetStdHandle(which);
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
}

void restore_at_exit() { restore_console_code_page(); }

}  // namespace

void show_utf8_on_console() {
    if (!is_console(STD_OUTPUT_HANDLE) && !is_console(STD_ERROR_HANDLE)) return;
    const UINT before = ::GetConsoleOutputCP();
    if (before == 0 || before == CP_UTF8 || ::SetConsoleOutputCP(CP_UTF8) == 0) return;
    code_page_to_restore.store(before);
    std::atexit(restore_at_exit);
}

void restore_console_code_page() noexcept {
    if (const UINT before = code_page_to_restore.exchange(0); before != 0) {
        ::SetConsoleOutputCP(before);
    }
}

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

std::optional<ConsoleColours> console_colours_of_standard_output() { return ConsoleColours::of_standard_output(); }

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
