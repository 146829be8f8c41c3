#pragma once

// Sets or unsets environment variables for one test and puts back the values
// they had when the guard is released. Names and values are UTF-8. On
// Windows the C runtime's _wputenv_s changes the process environment that
// GetEnvironmentVariableW reads as well; an empty value there unsets the
// variable. The three bytes that generalized UTF-8 gives a lone surrogate
// (ED A0 80 to ED BF BF) set that surrogate, so that a test can give a
// variable a value that is not Unicode text. Each system's reads and writes
// are in a file of its own (env_guard_posix.cpp, env_guard_windows.cpp).

#include <map>
#include <optional>
#include <string>

namespace runner::test_support {

// The variable's value in UTF-8 (generalized UTF-8 for a lone surrogate on
// Windows); nullopt when it is not set.
std::optional<std::string> environment_value(const std::string& name);

// Sets the variable to `value`, or unsets it for nullopt.
void put_environment_value(const std::string& name, const std::optional<std::string>& value);

class EnvGuard {
public:
    EnvGuard() = default;
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    ~EnvGuard() {
        for (const auto& [name, value] : saved_) put_environment_value(name, value);
    }

    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.contains(name)) {
            saved_.emplace(name, environment_value(name));
        }
        put_environment_value(name, value);
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace runner::test_support
