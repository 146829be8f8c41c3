#pragma once

// A subcommand of `kivo live`: its line in the command table and one run of
// it. Each handler gets its operands already counted against the table and
// returns the exit status.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "kivo/context.hpp"

namespace kivo {

using Args = std::span<const std::string>;

struct Subcommand;

// One run of a subcommand: its arguments are those after the subcommand's name,
// already within the subcommand's argument count.
struct Call {
    const Context& context;
    const Subcommand& command;
    Args args;
};

struct Subcommand {
    std::string_view name;
    std::string_view operands;  // as the usage text shows them
    std::string_view about;
    std::size_t min_args;
    std::size_t max_args;
    int (*handler)(const Call&);
};

}  // namespace kivo
