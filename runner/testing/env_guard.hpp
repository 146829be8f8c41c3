#pragma once

// Sets or unsets environment variables for one test and puts back the values
// they had when the guard is released. On Windows the C runtime's _putenv_s
// changes the process environment that GetEnvironmentVariableW reads as
// well; an empty value there unsets the variable.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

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
            const char* old = std::getenv(name.c_str());
            saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
        }
        put(name, value);
    }

private:
    static void put(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
        ::_putenv_s(name.c_str(), value ? value->c_str() : "");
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
