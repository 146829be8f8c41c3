// The golden exit-code reader's trimming and parsing, against a plain
// reference: decode the whole text into code points, drop white space at
// both ends, then judge the digits by comparing them as text with the
// limits of the range.
//
// Input: any bytes; text that is not UTF-8 is decoded lossily first, since
// the reader refuses it before trimming.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "runner/text/utf8.hpp"
#include "tests/exit_code_text.hpp"

namespace {

struct CodePoint {
    char32_t value;
    std::size_t offset;
    std::size_t length;
};

// Every code point of valid UTF-8 text, from the bit patterns.
std::vector<CodePoint> decode(std::string_view text) {
    std::vector<CodePoint> points;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        char32_t value = lead;
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            value = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            value = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            value = lead & 0x07;
        }
        for (std::size_t k = 1; k < length; ++k) value = value << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        points.push_back({value, i, length});
        i += length;
    }
    return points;
}

// The White_Space property as the Unicode character database lists it.
bool white_space(char32_t c) {
    static constexpr char32_t list[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                        0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                        0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (const char32_t w : list) {
        if (c == w) return true;
    }
    return false;
}

std::string_view reference_trim(std::string_view text) {
    const std::vector<CodePoint> points = decode(text);
    std::size_t first = 0;
    std::size_t last = points.size();
    while (first < last && white_space(points[first].value)) ++first;
    while (last > first && white_space(points[last - 1].value)) --last;
    if (first == last) return text.substr(0, 0);
    const std::size_t begin = points[first].offset;
    return text.substr(begin, points[last - 1].offset + points[last - 1].length - begin);
}

// The error kind that parse_i32 must give for `text`, or the value's decimal
// form when it must succeed.
std::string reference_parse(std::string_view text) {
    const auto error = [](std::string_view kind) { return std::string(kind); };
    if (text.empty()) return error("Empty");
    const bool negative = text.front() == '-';
    if (text.front() == '+' || text.front() == '-') text.remove_prefix(1);
    if (text.empty()) return error("InvalidDigit");
    const std::size_t stray = text.find_first_not_of("0123456789");
    // The digits before the first stray character overflow when their value,
    // leading zeros aside, has more digits than the limit or the same number
    // and is larger as text.
    std::string_view digits = text.substr(0, stray);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    const std::string_view limit = negative ? "2147483648" : "2147483647";
    if (digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit)) {
        return error(negative ? "NegOverflow" : "PosOverflow");
    }
    if (stray != std::string_view::npos) return error("InvalidDigit");
    if (negative && digits != "0") return "-" + std::string(digits);
    return std::string(digits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw = fuzz::as_text(data, size);
    const std::string text = runner::is_well_formed_utf8(raw) ? std::string(raw) : runner::utf8_lossy(raw);

    const std::string_view trimmed = live_suite::trim_white_space(text);
    const std::string_view expected_trim = reference_trim(text);
    // The same part of the text: an empty result may stand anywhere.
    fuzz::require(trimmed.size() == expected_trim.size() && (trimmed.empty() || trimmed.data() == expected_trim.data()),
                  "trimming differs from the reference", trimmed, expected_trim);

    const live_suite::ParsedI32 parsed = live_suite::parse_i32(trimmed);
    const std::string got = parsed.error_kind.empty() ? std::to_string(parsed.value) : std::string(parsed.error_kind);
    const std::string expected = reference_parse(trimmed);
    fuzz::require(got == expected, "parsing differs from the reference", got, expected);
    return 0;
}
