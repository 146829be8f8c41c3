/*
 * Trims Unicode white space from both ends of a text and parses decimal 32-bit integers, reporting
 * a failure as a named kind instead of throwing. Trimming decodes one code point at a time and
 * relies on valid UTF-8. The parser does no trimming itself, so a space left in its input is an
 * invalid digit.
 */
#include "exit_code_text.hpp"

#include <cstddef>

#include "runner/kit.hpp"

namespace live_suite {

namespace {

// Decodes the code point starting at `text[at]` of valid UTF-8 text.
char32_t code_point_at(std::string_view text, std::size_t at, std::size_t& length) {
    const auto lead = static_cast<unsigned char>(text[at]);
    length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for two, three or four bytes. E2
    // 80 A8 thus starts from 2 and grows to 0x80, then 0x2028.
    char32_t value = length == 1 ? lead : lead & (0x7Fu >> length);
    for (std::size_t i = 1; i < length; ++i) {
        value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3Fu);
    }
    return value;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

ParsedI32 parse_int_error(std::string_view kind) { return ParsedI32{0, kind}; }

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    std::size_t length = 0;
    while (!text.empty() && is_white_space(code_point_at(text, 0, length))) {
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        // The last character starts where a cut before its last byte ends.
        const std::size_t start = runner::kit::utf8_cut(text, text.size() - 1).size();
        if (!is_white_space(code_point_at(text, start, length))) {
            break;
        }
        text.remove_suffix(text.size() - start);
    }
    return text;
}

ParsedI32 parse_i32(std::string_view text) {
    if (text.empty()) {
        return parse_int_error("Empty");
    }
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
        // A sign with no digits counts as an invalid digit, not as empty input.
        if (text.empty()) {
            return parse_int_error("InvalidDigit");
        }
    }
    std::int64_t value = 0;
    // The first problem from the left decides the kind: "99999999999x" is PosOverflow, since the
    // range is exceeded before the x is reached.
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return parse_int_error("InvalidDigit");
        }
        // Negative numbers are built downwards, so -2147483648 is reached without passing through
        // 2147483648, which would not fit. Checking the range after each digit keeps the 64-bit
        // value itself from overflowing.
        value = value * 10 + (negative ? -(c - '0') : c - '0');
        if (value > INT32_MAX) {
            return parse_int_error("PosOverflow");
        }
        if (value < INT32_MIN) {
            return parse_int_error("NegOverflow");
        }
    }
    return ParsedI32{static_cast<std::int32_t>(value), {}};
}

}  // namespace live_suite
