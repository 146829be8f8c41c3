// Lossy UTF-8 decoding and the well-formedness check.
//
// Invariants: the check agrees with a reference validator that decodes code
// points from their bit patterns; the decoded text is always valid UTF-8,
// equals the input when the input was valid, and decodes to itself again; it
// keeps every ASCII byte of the input in order; and it grows by at most the
// U+FFFD characters it added (each stands for one or more input bytes).

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.hpp"
#include "runner/text/utf8.hpp"

namespace {

bool reference_valid(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t value = 0;
        char32_t smallest = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, value = lead & 0x1F, smallest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, value = lead & 0x0F, smallest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, value = lead & 0x07, smallest = 0x10000;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            value = value << 6 | (next & 0x3F);
        }
        if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

std::size_t count_replacements(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = text.find("\xEF\xBF\xBD"); at != std::string_view::npos;
         at = text.find("\xEF\xBF\xBD", at + 3)) {
        ++count;
    }
    return count;
}

std::string ascii_of(std::string_view text) {
    std::string ascii;
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x80) ascii += c;
    }
    return ascii;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::as_text(data, size);
    const bool valid = reference_valid(input);
    fuzz::require(runner::is_well_formed_utf8(input) == valid, "the well-formedness check differs from the reference",
                  valid ? "invalid" : "valid", valid ? "valid" : "invalid");

    const std::string decoded = runner::utf8_lossy(input);
    fuzz::require(reference_valid(decoded), "lossy decoding gave invalid UTF-8", decoded);
    if (valid) fuzz::require(decoded == input, "valid input changed", decoded, input);
    fuzz::require(runner::utf8_lossy(decoded) == decoded, "decoding the decoded text changed it", decoded);
    fuzz::require(ascii_of(decoded) == ascii_of(input), "ASCII bytes lost or added", decoded, input);

    // A valid U+FFFD of the input is copied as it is; every other one in the
    // output was added and stands for at least one byte.
    const std::size_t before = count_replacements(input);
    const std::size_t after = count_replacements(decoded);
    fuzz::require(after >= before, "a U+FFFD of the input was lost", decoded, input);
    fuzz::require(decoded.size() <= input.size() + 2 * (after - before),
                  "decoding grew the text by more than its "
                  "replacements",
                  decoded, input);
    return 0;
}
