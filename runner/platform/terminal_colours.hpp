#pragma once

// The colour sequences of a terminal description, as its reader
// (terminfo_reader.hpp) and the lookup by name (terminfo.hpp) give them.

#include <array>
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

}  // namespace runner::platform
