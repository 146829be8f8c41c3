// Colour sequences from the terminal description. The terminfo library keeps
// the loaded description in library-global state (cur_term); this file is the
// only code that touches it, once at start-up on the main thread before any
// test thread exists, and it releases the description before returning.

#include "runner/platform/terminfo.hpp"

#include <unistd.h>

#include <string_view>

// Last: these headers define macros for every capability and curses call
// (`lines`, `columns`, `OK`, ...), which must not leak into the headers above.
#include <curses.h>
#include <term.h>

namespace runner::platform {

namespace {

// Puts back the description that was current before ours was loaded and
// frees ours. setupterm reuses the current description when it already
// names the same terminal on the same fd, so ours may be the previous one;
// that one is not ours to free.
class LoadedDescription {
public:
    LoadedDescription(TERMINAL* previous, TERMINAL* ours) : previous_(previous), ours_(ours) {}
    ~LoadedDescription() {
        set_curterm(previous_);
        if (ours_ != previous_) del_curterm(ours_);
    }
    LoadedDescription(const LoadedDescription&) = delete;
    LoadedDescription& operator=(const LoadedDescription&) = delete;

private:
    TERMINAL* previous_;
    TERMINAL* ours_;
};

// tigetstr returns null for an absent capability and (char*)-1 for a name
// that is not a string capability.
const char* string_capability(const char* name) {
    const char* value = tigetstr(name);
    if (value == nullptr || value == reinterpret_cast<const char*>(-1)) return nullptr;
    return value;
}

// Drops padding specifications, "$<" delay [*] [/] ">", such as the "$<2>" in
// the `sgr0` of vt100. They ask tputs to pause for slow terminals and are
// never meant to reach the terminal as text; tiparm leaves them in.
std::string without_padding(std::string_view sequence) {
    std::string bytes;
    bytes.reserve(sequence.size());
    std::size_t i = 0;
    while (i < sequence.size()) {
        if (sequence.substr(i, 2) == "$<") {
            const std::size_t close = sequence.find('>', i + 2);
            const std::string_view delay =
                close == std::string_view::npos ? std::string_view() : sequence.substr(i + 2, close - i - 2);
            if (!delay.empty() && delay.find_first_not_of("0123456789.*/") == std::string_view::npos) {
                i = close + 1;
                continue;
            }
        }
        bytes += sequence[i];
        ++i;
    }
    return bytes;
}

// Expands a capability with `p1` as its first parameter and 0 for the other
// eight. tiparm reads only as many arguments as the string refers to, so
// passing all nine is safe for any capability, and a parameterised reset such
// as `sgr` comes out with every attribute off.
std::string expand(const char* capability, int p1) {
    const char* expanded = tiparm(capability, p1, 0, 0, 0, 0, 0, 0, 0, 0);
    // tiparm's result lives in a library buffer that the next call reuses.
    return expanded != nullptr ? without_padding(expanded) : std::string();
}

}  // namespace

std::optional<TerminalColours> terminfo_colours(const std::string& term) {
    TERMINAL* const previous = cur_term;
    int status = 0;
    // Passing &status keeps setupterm from printing a message and exiting
    // when the description is missing or unreadable.
    if (setupterm(term.c_str(), STDOUT_FILENO, &status) != OK) return std::nullopt;
    const LoadedDescription loaded(previous, cur_term);

    TerminalColours colours;
    const char* setaf = string_capability("setaf");
    const char* setab = string_capability("setab");
    const int colour_count = tigetnum("colors");  // negative when absent
    if (setaf != nullptr && setab != nullptr) {
        for (int n = 1; n <= static_cast<int>(colours.set.size()); ++n) {
            if (colour_count > n) colours.set[static_cast<std::size_t>(n) - 1] = expand(setaf, n);
        }
    }
    for (const char* name : {"sgr0", "sgr", "op"}) {
        if (const char* reset = string_capability(name)) {
            colours.reset = expand(reset, 0);
            break;
        }
    }
    return colours;
}

}  // namespace runner::platform
