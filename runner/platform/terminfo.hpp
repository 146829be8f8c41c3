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
//
// On Windows, which has no terminfo library, the project's reader
// (terminfo_reader.hpp) reads the description found in TERMINFO, then
// ~/.terminfo (HOME, else USERPROFILE), then each directory of the
// ';'-separated TERMINFO_DIRS, as <dir>/<first letter>/<name> or
// <dir>/<first byte in hex>/<name>. A name holding a path separator or ".."
// is not looked up, and a variable that is not well-formed UTF-8 counts as
// unset.
std::optional<TerminalColours> terminfo_colours(const std::string& term);

}  // namespace runner::platform
