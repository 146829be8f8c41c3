#include "runner/text/utf8.hpp"

#include <cstddef>

namespace runner {

namespace {

// The length of the well-formed sequence that starts with `lead`, and the range
// its second byte must fall in. Narrowing the second byte's range is what
// rejects overlongs (E0 80..9F, F0 80..8F), surrogates (ED A0..BF) and code
// points past U+10FFFF (F4 90..BF) at the first offending byte, so that those
// bytes start a new maximal subpart rather than being swallowed.
struct LeadInfo {
    std::size_t length;  // 0: not a lead byte
    unsigned char second_lo;
    unsigned char second_hi;
};

constexpr LeadInfo lead_info(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    if (lead == 0xED) return {3, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// How many bytes of the sequence at `bytes[i]` (a lead byte described by
// `info`) are well-formed, counting the lead: info.length for a whole
// sequence, less when it is cut short or broken.
std::size_t well_formed_prefix(std::string_view bytes, std::size_t i, const LeadInfo& info) {
    std::size_t good = 1;
    while (good < info.length && i + good < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i + good]);
        const unsigned char lo = good == 1 ? info.second_lo : 0x80;
        const unsigned char hi = good == 1 ? info.second_hi : 0xBF;
        if (b < lo || b > hi) break;
        ++good;
    }
    return good;
}

}  // namespace

Utf8Run next_utf8_run(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Runs of ASCII, the bulk of captured output, take the short way.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const LeadInfo info = lead_info(static_cast<unsigned char>(bytes[i]));
        if (info.length == 0) return {i, 1};
        const std::size_t good = well_formed_prefix(bytes, i, info);
        if (good != info.length) return {i, good};
        i += good;
    }
    return {i, 0};
}

std::size_t utf8_sequence_start(std::string_view bytes, std::size_t index) {
    if (index >= bytes.size()) return bytes.size();
    for (int back = 0; back < 3 && index > 0 && (static_cast<unsigned char>(bytes[index]) & 0xC0) == 0x80; ++back) {
        --index;
    }
    return index;
}

namespace {

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

std::string_view utf8_cut(std::string_view text, std::size_t budget) {
    if (text.size() <= budget) return text;
    std::size_t end = budget;
    while (end > 0 && is_continuation(text[end])) --end;
    return text.substr(0, end);
}

std::string_view utf8_first_character(std::string_view text) {
    if (text.empty()) return text;
    std::size_t length = 1;
    while (length < text.size() && is_continuation(text[length])) ++length;
    return text.substr(0, length);
}

bool is_well_formed_utf8(std::string_view bytes) { return next_utf8_run(bytes).well_formed == bytes.size(); }

std::string utf8_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for_each_utf8_lossy_piece(bytes, [&text](std::string_view piece) { text.append(piece); });
    return text;
}

}  // namespace runner
