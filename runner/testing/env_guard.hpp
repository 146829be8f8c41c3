#pragma once

// Sets or unsets environment variables for one test and puts back the values
// they had when the guard is released. Names and values are UTF-8. On
// Windows the C runtime's _wputenv_s changes the process environment that
// GetEnvironmentVariableW reads as well; an empty value there unsets the
// variable.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "runner/platform/environment.hpp"
#ifdef _WIN32
#include "runner/platform/utf16.hpp"
#endif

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
        if (!saved_.contains(name)) {
            saved_.emplace(name, platform::environment_variable(name));
        }
        put(name, value);
    }

private:
    static void put(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
        ::_wputenv_s(platform::to_wide(name).c_str(), value ? platform::to_wide(*value).c_str() : L"");
#else
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
#endif
    }

    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace runner::test_support
