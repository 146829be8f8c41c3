#pragma once

// Text crosses every Windows call as UTF-16 and lives in the runner as
// UTF-8. The conversions are plain functions, built and tested everywhere.

#include <string>
#include <string_view>

namespace runner::platform {

// UTF-8 to UTF-16. Each maximal ill-formed sequence becomes U+FFFD, except
// the three bytes that generalized UTF-8 gives a lone surrogate (ED A0 80
// to ED BF BF), which become that surrogate again: from_utf16 and to_utf16
// round-trip every UTF-16 string, well-formed or not.
std::u16string to_utf16(std::string_view text);

// UTF-16 to UTF-8, a lone surrogate written as generalized UTF-8 writes it:
// the result is ill-formed UTF-8 exactly when the UTF-16 was ill-formed.
std::string from_utf16(std::u16string_view text);

#ifdef _WIN32
// The same for the wide strings of the Windows calls (UTF-16 there).
inline std::wstring to_wide(std::string_view text) {
    const std::u16string utf16 = to_utf16(text);
    return {utf16.begin(), utf16.end()};
}
inline std::string from_wide(std::wstring_view text) {
    return from_utf16(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}
#endif

}  // namespace runner::platform
