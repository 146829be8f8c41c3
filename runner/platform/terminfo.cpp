// Colour sequences from the terminal description. The description is read
// straight from the terminfo database rather than loaded as the library's
// current terminal: loading refuses descriptions marked generic or hardcopy,
// which are readable descriptions all the same, and would leave library
// state (cur_term) to restore.

#include "runner/platform/terminfo.hpp"

#include <climits>
#include <cstring>
#include <string_view>

// Last: these headers define macros for every capability and curses call
// (`lines`, `columns`, `OK`, ...), which must not leak into the headers above.
// The entry reader and its in-memory form are declared for the library's own
// tools (tic, infocmp) only when NCURSES_INTERNALS is set; they are part of
// its versioned interface all the same. The older reader declared without it
// loses memory at every call.
#define NCURSES_INTERNALS 1
#include <curses.h>
#include <term.h>
#include <term_entry.h>

namespace runner::platform {

namespace {

// A description as read from the database, freed when done with.
class Description {
public:
    Description() = default;
    ~Description() {
        if (loaded_) _nc_free_termtype2(&entry_);
    }
    Description(const Description&) = delete;
    Description& operator=(const Description&) = delete;

    // Whether `term` names a readable description; reads it when it does.
    bool read(const std::string& term) {
        char path[PATH_MAX + 1] = {};
        constexpr int found = 1;  // the library's TGETENT_YES
        loaded_ = _nc_read_entry2(term.c_str(), path, &entry_) == found;
        return loaded_;
    }

    // The string capability `name`, or null when the description lacks it
    // or cancels it.
    const char* string(const char* name) const {
        const int index = index_of(strnames, name);
        if (index < 0 || index >= entry_.num_Strings) return nullptr;
        const char* value = entry_.Strings[index];
        // Absent is null; cancelled is (char*)-1, as tigetstr gives it.
        return value == reinterpret_cast<const char*>(-1) ? nullptr : value;
    }

    // The numeric capability `name`; negative when absent or cancelled.
    int number(const char* name) const {
        const int index = index_of(numnames, name);
        if (index < 0 || index >= entry_.num_Numbers) return -1;
        return entry_.Numbers[index];
    }

private:
    // Position of a standard capability in the library's table of names.
    static int index_of(NCURSES_CONST char* const* names, const char* name) {
        for (int i = 0; names[i] != nullptr; ++i) {
            if (std::strcmp(names[i], name) == 0) return i;
        }
        return -1;
    }

    TERMTYPE2 entry_{};
    bool loaded_ = false;
};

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
    Description description;
    if (!description.read(term)) return std::nullopt;

    TerminalColours colours;
    const char* setaf = description.string("setaf");
    const char* setab = description.string("setab");
    const int colour_count = description.number("colors");
    if (setaf != nullptr && setab != nullptr) {
        for (int n = 1; n <= static_cast<int>(colours.set.size()); ++n) {
            if (colour_count > n) colours.set[static_cast<std::size_t>(n) - 1] = expand(setaf, n);
        }
    }
    for (const char* name : {"sgr0", "sgr", "op"}) {
        if (const char* reset = description.string(name)) {
            colours.reset = expand(reset, 0);
            break;
        }
    }
    return colours;
}

}  // namespace runner::platform
