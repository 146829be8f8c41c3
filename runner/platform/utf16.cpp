/*
 * Converts text between UTF-8 and UTF-16 in both directions without ever reporting a failure.
 * Towards UTF-16, each ill-formed stretch of bytes becomes one U+FFFD and decoding resumes right
 * after it. Lone surrogates pass through both ways as three-byte sequences, so any UTF-16 string
 * survives the trip to UTF-8 and back, while ill-formed UTF-8 does not.
 */
#include "runner/platform/utf16.hpp"

#include <cstdint>

namespace runner::platform {

namespace {

constexpr char32_t replacement = 0xFFFD;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The code point of the sequence at the start of `text` and its length; the
// length of the maximal ill-formed prefix, with U+FFFD, when there is none.
// Surrogates (ED A0..BF xx) are accepted: the caller gets them back as they
// are.
std::pair<char32_t, std::size_t> decode_one(std::string_view text) {
    // Byte 0 is read unchecked, so `text` must not be empty; the loop in to_utf16 sees to that.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return {lead, 1};
    }
    std::size_t length = 0;
    char32_t value = 0;
    // Bounds for the second byte only. The leads E0 and F0 raise the lower one to refuse overlong
    // forms, and F4 lowers the upper one to stop at U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0Fu;
        if (lead == 0xE0) low = 0xA0;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07u;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {replacement, 1};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= text.size()) {
            return {replacement, i};
        }
        const unsigned char next = byte(i);
        const bool in_range = i == 1 ? next >= low && next <= high : is_continuation(next);
        if (!in_range) {
            // The offending byte is not consumed, as it may start a sequence of its own: E2 82 41
            // gives one U+FFFD for two bytes, then "A".
            return {replacement, i};
        }
        value = (value << 6) | (next & 0x3Fu);
    }
    return {value, length};
}

void append_utf8(std::string& out, char32_t value) {
    if (value < 0x80) {
        out += static_cast<char>(value);
    } else if (value < 0x800) {
        out += static_cast<char>(0xC0 | (value >> 6));
        out += static_cast<char>(0x80 | (value & 0x3F));
    } else if (value < 0x10000) {
        out += static_cast<char>(0xE0 | (value >> 12));
        out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (value & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (value >> 18));
        out += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (value & 0x3F));
    }
}

}  // namespace

std::u16string to_utf16(std::string_view text) {
    std::u16string out;
    // Enough for any input, since no sequence yields more units than it has bytes.
    out.reserve(text.size());
    while (!text.empty()) {
        const auto [value, length] = decode_one(text);
        text.remove_prefix(length);
        if (value < 0x10000) {
            out += static_cast<char16_t>(value);
        } else {
            // U+1F600 leaves the offset 0xF600, whose upper bits 0x3D give D83D and lower ten bits
            // 0x200 give DE00.
            const char32_t offset = value - 0x10000;
            out += static_cast<char16_t>(0xD800 + (offset >> 10));
            out += static_cast<char16_t>(0xDC00 + (offset & 0x3FF));
        }
    }
    return out;
}

std::string from_utf16(std::u16string_view text) {
    std::string out;
    // Only a starting size: a single unit can take three bytes.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (char32_t{text[i + 1]} - 0xDC00));
            ++i;
        } else {
            // A lone surrogate is written like any other unit below 0x10000.
            append_utf8(out, unit);
        }
    }
    return out;
}

}  // namespace runner::platform
