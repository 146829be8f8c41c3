/*
 * Converts names and values between UTF-8 and the UTF-16 that the wide C runtime calls take. A
 * read widens the name and narrows the value found; a write widens both. The two conversions
 * mirror each other even for lone surrogates, so a value that EnvGuard saved goes back unchanged.
 */
#include <cstdlib>
#include <string_view>

#include "runner/testing/env_guard.hpp"

namespace runner::test_support {
namespace {

// UTF-8 to UTF-16, well-formed input assumed but for lone surrogates.
std::wstring wide(std::string_view utf8) {
    std::wstring out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t code = length == 1 ? lead : length == 2 ? lead & 0x1Fu : length == 3 ? lead & 0x0Fu : lead & 0x07u;
        // The second bound keeps a sequence cut off by the end of the text from reading past it.
        for (std::size_t k = 1; k < length && i + k < utf8.size(); ++k) {
            code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3Fu);
        }
        // UTF-16 needs a pair above 0xFFFF: 0x1F600 less 0x10000 is 0xF600, which gives 0xD83D and
        // 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (code >> 10));
            out += static_cast<wchar_t>(0xDC00 + (code & 0x3FF));
        } else {
            // A lone surrogate passes through here as one unit: ED A0 80 decodes to 0xD800.
            out += static_cast<wchar_t>(code);
        }
        i += length;
    }
    return out;
}

// UTF-16 to UTF-8, a lone surrogate as the three bytes generalized UTF-8
// gives it, so that `wide` makes it again.
std::string narrow(std::wstring_view utf16) {
    std::string out;
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        char32_t code = static_cast<char16_t>(utf16[i]);
        // A high surrogate at the end, or with no low one after it, keeps its own value and takes
        // the three-byte branch below.
        if (code >= 0xD800 && code < 0xDC00 && i + 1 < utf16.size()) {
            const char32_t low = static_cast<char16_t>(utf16[i + 1]);
            if (low >= 0xDC00 && low < 0xE000) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                // The low half is used up; without this step it would be encoded again by itself.
                ++i;
            }
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> environment_value(const std::string& name) {
    const wchar_t* value = ::_wgetenv(wide(name).c_str());
    return value ? std::optional<std::string>(narrow(value)) : std::nullopt;
}

void put_environment_value(const std::string& name, const std::optional<std::string>& value) {
    ::_wputenv_s(wide(name).c_str(), value ? wide(*value).c_str() : L"");
}

}  // namespace runner::test_support
