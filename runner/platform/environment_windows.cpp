#include <windows.h>

#include <stdlib.h>  // __argv

#include <cstring>

#include "runner/platform/command_line.hpp"
#include "runner/platform/environment.hpp"
#include "runner/platform/utf16.hpp"

namespace runner::platform {

std::optional<std::string> environment_variable(std::string_view name) {
    const std::wstring wide_name = to_wide(name);
    // A name with "=" past its first character cannot be set; asked for,
    // Windows would find the part before it.
    if (wide_name.empty() || wide_name.find(L'=', 1) != std::wstring::npos) {
        return std::nullopt;
    }
    std::wstring value(64, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) {
            // Zero is also the length of a variable set to the empty text.
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                return std::nullopt;
            }
            return std::string();
        }
        if (length < value.size()) {
            value.resize(length);
            return from_wide(value);
        }
        // Too small: `length` is the size needed, its terminator included.
        value.resize(length);
    }
}

std::vector<std::string> command_line_arguments(int argc, const char* const* argv) {
    // Arguments a caller made up itself, not the ones `main` received, are
    // taken as they are given: UTF-8 already. Those of `main` are told by
    // their text, as the C runtime may hand `main` a copy of its own array.
    const auto mains_own = [&] {
        if (argv == nullptr || argc != __argc || __argv == nullptr) {
            return false;
        }
        for (int i = 0; i < argc; ++i) {
            if (argv[i] == nullptr || __argv[i] == nullptr || std::strcmp(argv[i], __argv[i]) != 0) {
                return false;
            }
        }
        return true;
    };
    if (argv != nullptr && !mains_own()) {
        return std::vector<std::string>(argv, argv + argc);
    }
    const wchar_t* line = GetCommandLineW();
    const std::wstring_view wide(line);
    std::vector<std::string> args;
    for (const std::u16string& arg :
         split_command_line(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()))) {
        args.push_back(from_utf16(arg));
    }
    return args;
}

std::vector<std::string_view> home_variable_names() { return {"USERPROFILE", "HOME"}; }

}  // namespace runner::platform
