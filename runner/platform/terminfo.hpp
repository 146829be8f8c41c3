#pragma once

// Colour sequences from a compiled terminal description (terminfo).

#include <array>
#include <optional>
#include <string>

namespace runner::platform {

// Escape sequences of a terminal description: `set` holds the `setaf`
// sequence for colours 1, 2 and 3 (red, green, yellow; empty when the
// description cannot show that colour) and `reset` the first of `sgr0`,
// `sgr`, `op` it has.
struct TerminalColours {
    std::array<std::string, 3> set;
    std::string reset;
};

// The colours of the description named `term`, searched through TERMINFO,
// TERMINFO_DIRS, ~/.terminfo and the system directories; nullopt when no
// readable description is found. A description marked generic or hardcopy
// counts like any other. Call it on one thread at a time: the terminfo
// library expands capabilities into a buffer of its own.
std::optional<TerminalColours> terminfo_colours(const std::string& term);

}  // namespace runner::platform
