// Colour sequences from a terminal description on Windows, where no
// terminfo library is installed: the compiled description is found in the
// directories terminfo's own search knows and read with the project's reader.

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "runner/base/env_names.hpp"
#include "runner/platform/environment.hpp"
#include "runner/platform/terminfo.hpp"
#include "runner/platform/terminfo_reader.hpp"
#include "runner/platform/utf16.hpp"

namespace runner::platform {

namespace {

// Larger than any description (the extended format stops at 32768 bytes
// before its extended capabilities): a bigger file is not read whole.
constexpr std::uintmax_t largest_description = 1 << 20;

// Whether `text` is well-formed UTF-8: no stray or missing continuation
// bytes, no overlong forms, no surrogates, nothing above U+10FFFF. (The text
// floor's check of the same sits above the platform layer, out of reach.)
bool is_well_formed_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
            if (lead == 0xED) high = 0x9F;  // the surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;   // overlong below U+10000
            if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        if (length > text.size() - i) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return false;
        }
        i += length;
    }
    return true;
}

// The variable `name` when it is set, non-empty and well-formed UTF-8.
std::optional<std::string> usable_variable(std::string_view name) {
    std::optional<std::string> value = environment_variable(name);
    if (!value || value->empty() || !is_well_formed_utf8(*value)) return std::nullopt;
    return value;
}

// The database directories in the order they are searched: TERMINFO, the
// user's .terminfo, each of TERMINFO_DIRS (';' between them, as Windows
// separates lists of paths).
std::vector<std::filesystem::path> database_directories() {
    std::vector<std::filesystem::path> dirs;
    const auto add = [&dirs](std::string_view utf8) {
        if (!utf8.empty()) dirs.emplace_back(to_wide(utf8));
    };
    if (const auto terminfo = usable_variable(env::terminfo)) add(*terminfo);
    std::optional<std::string> home = usable_variable(env::home);
    if (!home) home = usable_variable(env::userprofile);
    if (home) dirs.emplace_back(std::filesystem::path(to_wide(*home)) / L".terminfo");
    if (const auto list = usable_variable(env::terminfo_dirs)) {
        std::string_view rest = *list;
        for (std::size_t end = rest.find(';');; end = rest.find(';')) {
            add(rest.substr(0, end));
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
    return dirs;
}

// The bytes of the regular file `path`; nullopt when it is missing,
// something else, too large or unreadable.
std::optional<std::string> description_bytes(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error || size > largest_description) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::nullopt;
    return bytes;
}

// A name that stays inside the directory it is looked up in.
bool is_plain_name(std::string_view term) {
    return term.find_first_of("/\\:") == std::string_view::npos && term.find("..") == std::string_view::npos;
}

}  // namespace

std::optional<TerminalColours> terminfo_colours(const std::string& term) {
    if (term.empty() || !is_plain_name(term) || !is_well_formed_utf8(term)) return std::nullopt;
    const std::wstring name = to_wide(term);
    // The two layouts: <dir>/x/xterm and <dir>/78/xterm (the first byte in
    // hexadecimal, for file systems that fold case). A name that starts
    // with a character beyond ASCII has that character as its letter.
    constexpr char hex_digits[] = "0123456789abcdef";
    const auto first = static_cast<unsigned char>(term[0]);
    const bool pair = name.size() > 1 && name[0] >= 0xD800 && name[0] <= 0xDBFF;
    const std::wstring letter_dir = name.substr(0, pair ? 2 : 1);
    const std::wstring hex_dir{static_cast<wchar_t>(hex_digits[first >> 4]),
                               static_cast<wchar_t>(hex_digits[first & 0xF])};
    for (const std::filesystem::path& dir : database_directories()) {
        for (const std::wstring& sub : {letter_dir, hex_dir}) {
            const std::optional<std::string> bytes = description_bytes(dir / sub / name);
            if (!bytes) continue;
            // A file that is no description is passed over, as terminfo does.
            if (const std::optional<TerminfoEntry> entry = read_terminfo_entry(*bytes)) {
                return terminal_colours_of(*entry);
            }
        }
    }
    return std::nullopt;
}

}  // namespace runner::platform
