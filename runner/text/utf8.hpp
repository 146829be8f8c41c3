#pragma once

// UTF-8 checks and the lossy decoding that turns captured bytes into text
// every report format can carry.

#include <cstddef>
#include <string>
#include <string_view>

namespace runner {

inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// `bytes` decoded as UTF-8 and re-encoded, with U+FFFD in place of each
// maximal ill-formed subsequence (the Unicode "substitution of maximal
// subparts" practice): a truncated sequence gives one U+FFFD, and so does each
// byte that cannot start or continue a well-formed sequence. Valid input comes
// back unchanged.
std::string utf8_lossy(std::string_view bytes);

// How lossy decoding reads the start of `bytes`: the length of the longest
// well-formed prefix, then the length of the maximal ill-formed subsequence
// after it, which becomes one U+FFFD (0 when the prefix reaches the end).
struct Utf8Run {
    std::size_t well_formed = 0;
    std::size_t ill_formed = 0;
};
Utf8Run next_utf8_run(std::string_view bytes);

// utf8_lossy(bytes) handed to `piece` in order, without a copy of the whole:
// each well-formed run as a view into `bytes`, and replacement_character for
// each ill-formed subsequence. For text too large to decode into a second
// buffer before it is written or escaped.
template <class Piece>
void for_each_utf8_lossy_piece(std::string_view bytes, Piece&& piece) {
    while (!bytes.empty()) {
        const Utf8Run run = next_utf8_run(bytes);
        if (run.well_formed != 0) piece(bytes.substr(0, run.well_formed));
        if (run.ill_formed != 0) piece(replacement_character);
        bytes.remove_prefix(run.well_formed + run.ill_formed);
    }
}

// `index` moved back to the start of the UTF-8 sequence it falls in, so that
// a cut there splits no character; at most three bytes back, so that a run
// of stray continuation bytes is still cut.
std::size_t utf8_sequence_start(std::string_view bytes, std::size_t index);

// `text` cut to at most `budget` bytes without splitting a UTF-8 sequence:
// `text` itself when it fits, else the prefix of `budget` bytes moved back
// past every continuation byte (10xxxxxx) at the cut, however many there
// are, to the byte that starts their sequence, which the cut leaves out (to
// the empty text when only continuation bytes come before). A budget of 0
// gives the empty text.
std::string_view utf8_cut(std::string_view text, std::size_t budget);

// The first character of `text`: its first byte and every continuation byte
// that follows it, however many; empty for an empty text.
std::string_view utf8_first_character(std::string_view text);

// Whether `bytes` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool is_well_formed_utf8(std::string_view bytes);

}  // namespace runner
