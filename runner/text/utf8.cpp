#include "runner/text/utf8.hpp"

#include <cstddef>

namespace runner {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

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

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) return 1;
    const LeadInfo info = lead_info(lead);
    return info.length != 0 && well_formed_prefix(bytes, i, info) == info.length ? info.length : 0;
}

bool is_well_formed_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = utf8_sequence_length(bytes, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Copy a run of ASCII in one append; captured output is mostly ASCII.
        std::size_t run = i;
        while (run < bytes.size() && static_cast<unsigned char>(bytes[run]) < 0x80) ++run;
        text.append(bytes.substr(i, run - i));
        i = run;
        if (i == bytes.size()) break;

        const LeadInfo info = lead_info(static_cast<unsigned char>(bytes[i]));
        if (info.length == 0) {
            text.append(replacement);
            ++i;
            continue;
        }
        const std::size_t good = well_formed_prefix(bytes, i, info);
        if (good == info.length) {
            text.append(bytes.substr(i, good));
        } else {
            text.append(replacement);
        }
        i += good;
    }
    return text;
}

}  // namespace runner
