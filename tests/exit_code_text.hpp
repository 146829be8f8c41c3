#pragma once

// Reading an exit code from golden text: Unicode white-space trimming and a
// strict signed 32-bit decimal parse. Apart from the suite so that the fuzz
// target can check them against a reference of its own.

#include <cstdint>
#include <string_view>

#include "runner/check.hpp"

namespace live_suite {

// `text` (valid UTF-8) without leading and trailing white space: every
// character with the Unicode White_Space property.
std::string_view trim_white_space(std::string_view text);

// An optional sign and at least one ASCII digit, within the signed 32-bit
// range. Digits are taken in order, so whichever comes first of a stray
// character and an overflow names the error, in the diagnostic form
// "ParseIntError { kind: <Empty|InvalidDigit|PosOverflow|NegOverflow> }".
runner::Result<std::int32_t> parse_i32(std::string_view text);

}  // namespace live_suite
