#pragma once

// UTF-8 checks and the lossy decoding that turns captured bytes into text
// every report format can carry.

#include <cstddef>
#include <string>
#include <string_view>

namespace runner {

// `bytes` decoded as UTF-8 and re-encoded, with U+FFFD in place of each
// maximal ill-formed subsequence (the Unicode "substitution of maximal
// subparts" practice): a truncated sequence gives one U+FFFD, and so does each
// byte that cannot start or continue a well-formed sequence. Valid input comes
// back unchanged.
std::string utf8_lossy(std::string_view bytes);

// The length of the well-formed UTF-8 sequence that starts at `bytes[i]`: 1
// for ASCII, 2 to 4 for a whole multi-byte sequence, 0 when no well-formed
// sequence starts there (a continuation byte, a byte that never occurs, or a
// sequence that is cut short, overlong, a surrogate or past U+10FFFF).
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i);

// Whether `bytes` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool is_well_formed_utf8(std::string_view bytes);

}  // namespace runner
