#pragma once

// Reading an exit code from golden text: Unicode white-space trimming and a
// strict signed 32-bit decimal parse. Apart from the suite so that the fuzz
// target can check them against a reference of its own.

#include <cstdint>
#include <string_view>

namespace live_suite {

// `text` (valid UTF-8) without leading and trailing white space: every
// character with the Unicode White_Space property.
std::string_view trim_white_space(std::string_view text);

struct ParsedI32 {
    std::int32_t value = 0;
    // Empty on success, else "Empty", "InvalidDigit", "PosOverflow" or
    // "NegOverflow".
    std::string_view error_kind;
};

// An optional sign and at least one ASCII digit, within the signed 32-bit
// range. Digits are taken in order, so whichever comes first of a stray
// character and an overflow names the error.
ParsedI32 parse_i32(std::string_view text);

}  // namespace live_suite
