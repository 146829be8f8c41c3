#pragma once

// UTF-8 checks and the lossy decoding that turns captured bytes into text
// every report format can carry.

#include <string>
#include <string_view>

namespace runner {

// `bytes` decoded as UTF-8 and re-encoded, with U+FFFD in place of each
// maximal ill-formed subsequence (the Unicode "substitution of maximal
// subparts" practice): a truncated sequence gives one U+FFFD, and so does each
// byte that cannot start or continue a well-formed sequence. Valid input comes
// back unchanged.
std::string utf8_lossy(std::string_view bytes);

// Whether `bytes` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool is_well_formed_utf8(std::string_view bytes);

}  // namespace runner
