#pragma once

// A reader of compiled terminal descriptions (the terminfo file format of
// term(5)) and of the parameter language of their string capabilities, for
// the few capabilities that colour a word. Plain C++ without operating-system
// calls: it reads bytes that someone else found and loaded.
//
// Windows reads its descriptions with it. Linux keeps the terminfo library,
// which gives the same sequences for every installed description (the
// reader's tests compare the two) and knows the system's own search path
// and database layout, which the reader would have to copy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runner/platform/terminal_colours.hpp"

namespace runner::platform {

// The capabilities of a description that colouring needs. A string
// capability is nullopt when the description lacks it or cancels it; the
// number is negative then.
struct TerminfoEntry {
    std::optional<std::string> setaf;
    std::optional<std::string> setab;
    std::optional<std::string> sgr0;
    std::optional<std::string> sgr;
    std::optional<std::string> op;
    std::int32_t colors = -1;
};

// Reads a compiled description: the legacy format (magic 0432, 16-bit
// numbers) or the extended-number one (magic 01036, 32-bit numbers). The
// extended capabilities that may follow the string table are not read.
// nullopt when the bytes are not such a description (wrong magic, negative
// or overlong counts, a section running past the end). A string whose offset
// points outside the string table, or that has no terminating NUL inside it,
// counts as absent.
std::optional<TerminfoEntry> read_terminfo_entry(std::string_view bytes);

// Expands a parameterised string capability with `p1` as its first
// parameter and 0 for the other eight, as tparm does, and drops padding
// specifications ("$<5*>"), which ask for a pause and never reach the
// terminal. nullopt when the string uses what this expander does not know
// (string parameters, an unknown % code) or is cut off inside a % code: a
// sequence that may be wrong is not sent.
std::optional<std::string> expand_capability(std::string_view capability, int p1);

// The colour sequences of `entry` by the rule of TerminalColours: colour n
// (1 to 3) needs both setaf and setab and a `colors` above n; the reset is
// the first of sgr0, sgr, op that it has, expanded with every parameter 0. A
// capability that cannot be expanded gives an empty sequence.
TerminalColours terminal_colours_of(const TerminfoEntry& entry);

}  // namespace runner::platform
