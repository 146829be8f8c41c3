#pragma once

// Reading the run's command line by the argument rules: which options
// occurred, with their values, and the filters. Validation comes after
// (options.cpp).

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "runner/base/diagnostic.hpp"
#include "runner/base/expected.hpp"
#include "runner/run/option_table.hpp"

namespace runner::cli {

// What the argument rules collected: which options occurred and the value of
// each value option.
struct Occurrences {
    std::array<bool, option_count> seen{};
    std::array<std::string, option_count> value{};
    std::vector<std::string> skip;
    std::vector<std::string> filters;

    bool has(Opt id) const { return seen[static_cast<std::size_t>(id)]; }
    const std::string& value_of(Opt id) const { return value[static_cast<std::size_t>(id)]; }
};

// Reads `args` (without the program name); the error is the message of the
// first argument that breaks the rules.
Expected<Occurrences, Diagnostic> read_arguments(std::span<const std::string> args);

}  // namespace runner::cli
