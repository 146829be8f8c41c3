#pragma once

// Sets or unsets environment variables for one test and puts back the values
// they had when the guard is released. Names and values are UTF-8, read and
// set through the platform layer: on Windows an empty value unsets the
// variable, and the three bytes that generalized UTF-8 gives a lone
// surrogate (ED A0 80 to ED BF BF) set that surrogate, so that a test can
// give a variable a value that is not Unicode text.

#include <map>
#include <optional>
#include <string>
#include <system_error>

#include "runner/platform/environment.hpp"

namespace runner::test_support {

class EnvGuard {
public:
    EnvGuard() = default;
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    ~EnvGuard() {
        for (const auto& [name, value] : saved_) (void)platform::set_environment_variable(name, value);
    }

    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.contains(name)) {
            saved_.emplace(name, platform::environment_variable(name));
        }
        if (auto done = platform::set_environment_variable(name, value); !done) {
            throw std::system_error(done.error(), "cannot set " + name);
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace runner::test_support
