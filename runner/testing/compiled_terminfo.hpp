#pragma once

// Compiled terminal descriptions (the terminfo file format of term(5)) made
// by hand, section by section, so that a test can make any part of them
// wrong.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace runner::test_support {

// Positions of the capabilities in a compiled description (term(5)).
inline constexpr std::size_t colors_at = 13;
inline constexpr std::size_t sgr0_at = 39;
inline constexpr std::size_t sgr_at = 131;
inline constexpr std::size_t op_at = 297;
inline constexpr std::size_t setaf_at = 359;
inline constexpr std::size_t setab_at = 360;

inline constexpr unsigned legacy = 0432;
inline constexpr unsigned extended = 01036;

// A compiled description; bytes() lays it out.
struct Compiled {
    unsigned magic = legacy;
    std::string names = "kivo-test|a made description";
    std::size_t booleans = 2;
    std::map<std::size_t, std::int32_t> numbers;
    std::map<std::size_t, std::string> strings;
    // Marks instead of an offset: -1 absent, -2 cancelled, or any raw value.
    std::map<std::size_t, unsigned> raw_offsets;
    std::size_t string_count = setab_at + 1;

    std::string bytes() const {
        const auto u16 = [](std::string& out, unsigned value) {
            out += static_cast<char>(value & 0xFF);
            out += static_cast<char>(value >> 8 & 0xFF);
        };
        const std::size_t number_count = numbers.empty() ? 0 : numbers.rbegin()->first + 1;
        std::string table;
        std::vector<unsigned> offsets(string_count, 0xFFFF);
        for (const auto& [index, value] : strings) {
            offsets.at(index) = static_cast<unsigned>(table.size());
            table += value;
            table += '\0';
        }
        for (const auto& [index, value] : raw_offsets) offsets.at(index) = value;

        std::string out;
        u16(out, magic);
        u16(out, static_cast<unsigned>(names.size() + 1));
        u16(out, static_cast<unsigned>(booleans));
        u16(out, static_cast<unsigned>(number_count));
        u16(out, static_cast<unsigned>(string_count));
        u16(out, static_cast<unsigned>(table.size()));
        out += names;
        out += '\0';
        out.append(booleans, '\1');
        if (out.size() % 2 != 0) out += '\0';
        for (std::size_t i = 0; i < number_count; ++i) {
            const auto found = numbers.find(i);
            const auto value = static_cast<std::uint32_t>(found == numbers.end() ? -1 : found->second);
            u16(out, value & 0xFFFF);
            if (magic == extended) u16(out, value >> 16);
        }
        for (const unsigned offset : offsets) u16(out, offset);
        return out + table;
    }
};

// An eight-colour description with every capability of the colour rule.
inline Compiled full_description() {
    Compiled c;
    c.numbers = {{0, 80}, {colors_at, 8}};
    c.strings = {{sgr0_at, "\x1b[0m"},
                 {sgr_at, "\x1b[0%?%p1%t;7%;m"},
                 {op_at, "\x1b[39;49m"},
                 {setaf_at, "\x1b[3%p1%dm"},
                 {setab_at, "\x1b[4%p1%dm"}};
    return c;
}

}  // namespace runner::test_support
