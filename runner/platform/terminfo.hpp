#pragma once

// Colour sequences from a compiled terminal description (terminfo).

#include <optional>
#include <string>

#include "runner/platform/terminal_colours.hpp"

namespace runner::platform {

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
