#pragma once

// The one decimal-number form that every numeric option and setting shares.

#include <cstdint>
#include <string_view>

namespace runner {

struct ParsedNumber {
    std::uint64_t value = 0;
    std::string_view error;  // empty on success; a fixed text otherwise
};

// An optional "+", then ASCII digits only, at most `max`. Reads left to
// right, so the first offending character decides the reason: "cannot parse
// integer from empty string", "invalid digit found in string" or "number too
// large to fit in target type".
ParsedNumber parse_decimal(std::string_view text, std::uint64_t max);

}  // namespace runner
