#pragma once

// Sets or unsets environment variables for one test and puts back the values
// they had when the guard is released. Names and values are UTF-8. On
// Windows the C runtime's _wputenv_s changes the process environment that
// GetEnvironmentVariableW reads as well; an empty value there unsets the
// variable. The three bytes that generalized UTF-8 gives a lone surrogate
// (ED A0 80 to ED BF BF) set that surrogate, so that a test can give a
// variable a value that is not Unicode text.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace runner::test_support {

class EnvGuard {
public:
    EnvGuard() = default;
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    ~EnvGuard() {
        for (const auto& [name, value] : saved_) put(name, value);
    }

    void set(const std::string& name, const std::optional<std::string>& value) {
        const Text wide_name = text(name);
        if (!saved_.contains(wide_name)) {
            saved_.emplace(wide_name, current(wide_name));
        }
        put(wide_name, value ? std::optional<Text>(text(*value)) : std::nullopt);
    }

private:
#ifdef _WIN32
    using Text = std::wstring;

    // UTF-8 to UTF-16, well-formed input assumed but for lone surrogates.
    static std::wstring text(std::string_view utf8) {
        std::wstring out;
        for (std::size_t i = 0; i < utf8.size();) {
            const auto lead = static_cast<unsigned char>(utf8[i]);
            const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            char32_t code = length == 1 ? lead : length == 2 ? lead & 0x1Fu : length == 3 ? lead & 0x0Fu : lead & 0x07u;
            for (std::size_t k = 1; k < length && i + k < utf8.size(); ++k) {
                code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3Fu);
            }
            if (code >= 0x10000) {
                code -= 0x10000;
                out += static_cast<wchar_t>(0xD800 + (code >> 10));
                out += static_cast<wchar_t>(0xDC00 + (code & 0x3FF));
            } else {
                out += static_cast<wchar_t>(code);
            }
            i += length;
        }
        return out;
    }
    static std::optional<Text> current(const Text& name) {
        const wchar_t* old = ::_wgetenv(name.c_str());
        return old ? std::optional<Text>(old) : std::nullopt;
    }
    static void put(const Text& name, const std::optional<Text>& value) {
        ::_wputenv_s(name.c_str(), value ? value->c_str() : L"");
    }
#else
    using Text = std::string;

    static std::string text(std::string_view utf8) { return std::string(utf8); }
    static std::optional<Text> current(const Text& name) {
        const char* old = std::getenv(name.c_str());
        return old ? std::optional<Text>(old) : std::nullopt;
    }
    static void put(const Text& name, const std::optional<Text>& value) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
#endif

    std::map<Text, std::optional<Text>> saved_;
};

}  // namespace runner::test_support
