#include "runner/platform/terminfo_reader.hpp"

#include <array>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <vector>

namespace runner::platform {

namespace {

// --- The compiled file -------------------------------------------------------

constexpr unsigned legacy_magic = 0432;     // numbers of 16 bits
constexpr unsigned extended_magic = 01036;  // numbers of 32 bits

// Positions of the capabilities in the standard order of term(5) (the order
// of the terminfo library's Numbers and Strings tables).
constexpr std::size_t colors_index = 13;
constexpr std::size_t sgr0_index = 39;
constexpr std::size_t sgr_index = 131;
constexpr std::size_t op_index = 297;
constexpr std::size_t setaf_index = 359;
constexpr std::size_t setab_index = 360;

// Bytes read from the front, each read checked against the end.
class ByteReader {
public:
    explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

    bool skip(std::size_t count) {
        if (count > bytes_.size() - at_) return false;
        at_ += count;
        return true;
    }
    // The next `count` bytes, or nullopt when fewer remain.
    std::optional<std::string_view> take(std::size_t count) {
        if (count > bytes_.size() - at_) return std::nullopt;
        const std::string_view part = bytes_.substr(at_, count);
        at_ += count;
        return part;
    }
    std::size_t position() const { return at_; }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

unsigned byte_at(std::string_view bytes, std::size_t i) { return static_cast<unsigned char>(bytes[i]); }

// Little-endian 16 bits, unsigned.
unsigned u16_at(std::string_view bytes, std::size_t i) { return byte_at(bytes, i) | byte_at(bytes, i + 1) << 8; }

// Little-endian 32 bits, two's complement.
std::int32_t i32_at(std::string_view bytes, std::size_t i) {
    const std::uint32_t value =
        static_cast<std::uint32_t>(u16_at(bytes, i)) | static_cast<std::uint32_t>(u16_at(bytes, i + 2)) << 16;
    return static_cast<std::int32_t>(value);
}

constexpr unsigned absent_16 = 0xFFFF;     // -1
constexpr unsigned cancelled_16 = 0xFFFE;  // -2

// Number `index` of the numbers section, -1 when the description has fewer
// numbers. A 16-bit number is unsigned apart from its two marks (-1 absent,
// -2 cancelled); a 32-bit one is signed.
std::int32_t number_at(std::string_view numbers, std::size_t width, std::size_t index) {
    if (index >= numbers.size() / width) return -1;
    if (width == 4) return i32_at(numbers, index * 4);
    const unsigned value = u16_at(numbers, index * 2);
    if (value == absent_16) return -1;
    if (value == cancelled_16) return -2;
    return static_cast<std::int32_t>(value);
}

// String `index`: its offset names the start of a NUL-terminated string in
// the table; -1 is absent, -2 cancelled, and an offset that leads nowhere
// valid counts as absent.
std::optional<std::string> string_at(std::string_view offsets, std::string_view table, std::size_t index) {
    if (index >= offsets.size() / 2) return std::nullopt;
    const unsigned offset = u16_at(offsets, index * 2);
    if (offset == absent_16 || offset == cancelled_16 || offset >= table.size()) return std::nullopt;
    const std::size_t end = table.find('\0', offset);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(table.substr(offset, end - offset));
}

// --- Expansion -----------------------------------------------------------------

// The evaluation stack of the parameter language. Popping an empty stack
// gives 0 and a push beyond its depth is dropped, as the terminfo library
// does.
class Stack {
public:
    void push(int value) {
        if (size_ < values_.size()) values_[size_++] = value;
    }
    int pop() { return size_ > 0 ? values_[--size_] : 0; }

private:
    std::array<int, 20> values_{};
    std::size_t size_ = 0;
};

// Two's-complement arithmetic that wraps instead of overflowing.
int wrap(long long value) { return static_cast<int>(static_cast<unsigned>(value & 0xFFFFFFFFLL)); }

// The printf conversion of a %-code: "%[[:]flags][width[.precision]]" before
// one of d o x X c s. `format` receives the printf format; returns false for
// a width or precision out of range or a second '.'.
bool parse_format(std::string_view text, std::size_t& i, std::string& format) {
    format = "%";
    bool allow_minus = false;
    bool dot = false;
    int value = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '.') {
            if (dot) return false;
            dot = true;
            value = 0;
        } else if (c == '#' || c == ' ') {
            // a flag, kept
        } else if (c == ':') {
            allow_minus = true;
            ++i;
            continue;
        } else if (c == '-' && allow_minus) {
            // a flag, allowed after ':'
        } else if (c >= '0' && c <= '9') {
            value = value * 10 + (c - '0');
            if (value > 10000) return false;
        } else {
            return true;
        }
        format += c;
        ++i;
    }
    return true;
}

// Moves `i` past the %e (when `else_too`) or %; that ends the branch it is
// in, skipping nested conditionals; at the end of the text when none does.
void skip_branch(std::string_view text, std::size_t& i, bool else_too) {
    int level = 0;
    while (i < text.size()) {
        if (text[i] == '%' && i + 1 < text.size()) {
            const char c = text[i + 1];
            i += 2;
            if (c == '?') {
                ++level;
            } else if (c == ';') {
                if (level == 0) return;
                --level;
            } else if (c == 'e' && else_too && level == 0) {
                return;
            }
            continue;
        }
        ++i;
    }
}

// Drops padding specifications, "$<" delay [*] [/] ">", such as the "$<2>" in
// the `sgr0` of vt100: a pause for slow terminals, never text for the screen.
std::string without_padding(std::string_view sequence) {
    std::string bytes;
    bytes.reserve(sequence.size());
    std::size_t i = 0;
    while (i < sequence.size()) {
        if (sequence.substr(i, 2) == "$<") {
            const std::size_t close = sequence.find('>', i + 2);
            const std::string_view delay =
                close == std::string_view::npos ? std::string_view() : sequence.substr(i + 2, close - i - 2);
            if (!delay.empty() && delay.find_first_not_of("0123456789.*/") == std::string_view::npos) {
                i = close + 1;
                continue;
            }
        }
        bytes += sequence[i];
        ++i;
    }
    return bytes;
}

}  // namespace

std::optional<TerminfoEntry> read_terminfo_entry(std::string_view bytes) {
    ByteReader reader(bytes);
    const std::optional<std::string_view> header = reader.take(12);
    if (!header) return std::nullopt;
    const unsigned magic = u16_at(*header, 0);
    if (magic != legacy_magic && magic != extended_magic) return std::nullopt;
    const std::size_t number_width = magic == extended_magic ? 4 : 2;
    const unsigned name_size = u16_at(*header, 2);
    const unsigned bool_count = u16_at(*header, 4);
    const unsigned number_count = u16_at(*header, 6);
    const unsigned string_count = u16_at(*header, 8);
    const unsigned table_size = u16_at(*header, 10);
    // Negative counts (the high bit set) are not counts at all.
    for (const unsigned count : {name_size, bool_count, number_count, string_count, table_size}) {
        if (count >= 0x8000) return std::nullopt;
    }

    // Names, booleans, and a NUL that puts the numbers on an even offset.
    if (!reader.skip(name_size) || !reader.skip(bool_count)) return std::nullopt;
    if (reader.position() % 2 != 0 && !reader.skip(1)) return std::nullopt;
    const std::optional<std::string_view> numbers = reader.take(number_count * number_width);
    const std::optional<std::string_view> offsets = reader.take(std::size_t{string_count} * 2);
    const std::optional<std::string_view> table = reader.take(table_size);
    if (!numbers || !offsets || !table) return std::nullopt;

    TerminfoEntry entry;
    entry.colors = number_at(*numbers, number_width, colors_index);
    entry.setaf = string_at(*offsets, *table, setaf_index);
    entry.setab = string_at(*offsets, *table, setab_index);
    entry.sgr0 = string_at(*offsets, *table, sgr0_index);
    entry.sgr = string_at(*offsets, *table, sgr_index);
    entry.op = string_at(*offsets, *table, op_index);
    return entry;
}

std::optional<std::string> expand_capability(std::string_view capability, int p1) {
    // The capability is a C string to every other reader of it.
    const std::string_view text = capability.substr(0, capability.find('\0'));
    std::array<int, 9> params{p1};
    std::array<int, 26> dynamic_variables{};
    std::array<int, 26> static_variables{};
    Stack stack;
    std::string out;
    std::string format;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '%') {
            out += text[i++];
            continue;
        }
        ++i;
        if (!parse_format(text, i, format) || i >= text.size()) return std::nullopt;
        const char code = text[i++];
        switch (code) {
            case '%': out += '%'; break;
            case 'd':
            case 'o':
            case 'x':
            case 'X': {
                format += code;
                const int value = stack.pop();
                std::array<char, 64> buffer{};
                const int length = std::snprintf(buffer.data(), buffer.size(), format.c_str(), value);
                if (length < 0) return std::nullopt;
                if (static_cast<std::size_t>(length) < buffer.size()) {
                    out.append(buffer.data(), static_cast<std::size_t>(length));
                } else {
                    // A width of up to 10000: formatted again at full length.
                    std::vector<char> wide(static_cast<std::size_t>(length) + 1);
                    std::snprintf(wide.data(), wide.size(), format.c_str(), value);
                    out.append(wide.data(), static_cast<std::size_t>(length));
                }
                break;
            }
            case 'c': {
                // A NUL would end the string to the terminal: the library
                // sends 0200 in its place.
                const int value = stack.pop();
                out += value == 0 ? '\x80' : static_cast<char>(static_cast<unsigned char>(value & 0xFF));
                break;
            }
            case 'p': {
                if (i >= text.size() || text[i] < '1' || text[i] > '9') return std::nullopt;
                stack.push(params[static_cast<std::size_t>(text[i] - '1')]);
                ++i;
                break;
            }
            case 'P':
            case 'g': {
                // Dynamic (a-z) and static (A-Z) variables, all 0 at the
                // start of each expansion.
                if (i >= text.size()) return std::nullopt;
                const char name = text[i++];
                int* variable = nullptr;
                if (name >= 'a' && name <= 'z') {
                    variable = &dynamic_variables[static_cast<std::size_t>(name - 'a')];
                } else if (name >= 'A' && name <= 'Z') {
                    variable = &static_variables[static_cast<std::size_t>(name - 'A')];
                } else {
                    return std::nullopt;
                }
                if (code == 'P') {
                    *variable = stack.pop();
                } else {
                    stack.push(*variable);
                }
                break;
            }
            case '\'': {
                // %'c': a character constant.
                if (i + 1 >= text.size() || text[i + 1] != '\'') return std::nullopt;
                stack.push(static_cast<unsigned char>(text[i]));
                i += 2;
                break;
            }
            case '{': {
                long long number = 0;
                while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
                    number = number * 10 + (text[i] - '0');
                    if (number > INT_MAX) return std::nullopt;
                    ++i;
                }
                if (i >= text.size() || text[i] != '}') return std::nullopt;
                ++i;
                stack.push(static_cast<int>(number));
                break;
            }
            case '+':
            case '-':
            case '*':
            case '/':
            case 'm':
            case '&':
            case '|':
            case '^':
            case '=':
            case '<':
            case '>':
            case 'A':
            case 'O': {
                const long long y = stack.pop();
                const long long x = stack.pop();
                long long result = 0;
                switch (code) {
                    case '+': result = x + y; break;
                    case '-': result = x - y; break;
                    case '*': result = x * y; break;
                    case '/': result = y != 0 ? x / y : 0; break;
                    case 'm': result = y != 0 ? x % y : 0; break;
                    case '&': result = x & y; break;
                    case '|': result = x | y; break;
                    case '^': result = x ^ y; break;
                    case '=': result = x == y; break;
                    case '<': result = x < y; break;
                    case '>': result = x > y; break;
                    case 'A': result = x != 0 && y != 0; break;
                    case 'O': result = x != 0 || y != 0; break;
                    default: break;
                }
                stack.push(wrap(result));
                break;
            }
            case '!': stack.push(stack.pop() == 0 ? 1 : 0); break;
            case '~': stack.push(~stack.pop()); break;
            case 'i':
                params[0] = wrap(static_cast<long long>(params[0]) + 1);
                params[1] = wrap(static_cast<long long>(params[1]) + 1);
                break;
            case '?':
            case ';': break;
            case 't':
                if (stack.pop() == 0) skip_branch(text, i, true);
                break;
            case 'e': skip_branch(text, i, false); break;
            default:
                // String parameters (%s, %l) and codes this expander does
                // not know.
                return std::nullopt;
        }
    }
    return without_padding(out);
}

TerminalColours terminal_colours_of(const TerminfoEntry& entry) {
    TerminalColours colours;
    if (entry.setaf && entry.setab) {
        for (int n = 1; n <= static_cast<int>(colours.set.size()); ++n) {
            if (entry.colors > n) {
                colours.set[static_cast<std::size_t>(n) - 1] = expand_capability(*entry.setaf, n).value_or("");
            }
        }
    }
    for (const std::optional<std::string>* reset : {&entry.sgr0, &entry.sgr, &entry.op}) {
        if (*reset) {
            colours.reset = expand_capability(**reset, 0).value_or("");
            break;
        }
    }
    return colours;
}

}  // namespace runner::platform
