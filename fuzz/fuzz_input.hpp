#pragma once

// What every fuzz target shares: the input as text, its split into fields,
// and the report of a broken invariant, which ends the run so that libFuzzer
// keeps the input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return size == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data), size);
}

// Whether every byte of `text` is printable ASCII (space to tilde).
inline bool printable_ascii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
    }
    return true;
}

// The fields of `text` separated by "|||": exactly `count` of them, the last
// taking the rest of the input and the missing ones empty. A separator that
// hand-made seeds can show keeps every single byte, NUL included, possible
// inside a field.
inline std::vector<std::string_view> fields(std::string_view text, std::size_t count) {
    constexpr std::string_view separator = "|||";
    std::vector<std::string_view> parts;
    parts.reserve(count);
    while (parts.size() + 1 < count) {
        const std::size_t end = text.find(separator);
        if (end == std::string_view::npos) break;
        parts.push_back(text.substr(0, end));
        text.remove_prefix(end + separator.size());
    }
    parts.push_back(text);
    parts.resize(count);
    return parts;
}

// Reports a broken invariant with the two texts that disagree, each between
// brackets and escaped so that any byte shows, then aborts.
[[noreturn]] inline void violated(const char* what, std::string_view got = {}, std::string_view expected = {}) {
    const auto show = [](const char* label, std::string_view text) {
        std::fprintf(stderr, "%s (%zu bytes): [", label, text.size());
        for (const char ch : text) {
            const auto c = static_cast<unsigned char>(ch);
            if (c >= 0x20 && c < 0x7F && c != '\\') {
                std::fputc(c, stderr);
            } else {
                std::fprintf(stderr, "\\x%02x", c);
            }
        }
        std::fputs("]\n", stderr);
    };
    std::fprintf(stderr, "invariant broken: %s\n", what);
    show("got", got);
    show("expected", expected);
    std::abort();
}

inline void require(bool condition, const char* what, std::string_view got = {}, std::string_view expected = {}) {
    if (!condition) violated(what, got, expected);
}

}  // namespace fuzz
