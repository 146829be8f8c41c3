/*
 * Reads and writes the process environment with getenv, setenv and unsetenv.
 */
#include <cstdlib>

#include "runner/testing/env_guard.hpp"

namespace runner::test_support {

std::optional<std::string> environment_value(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    // Copies the text, since a later setenv or unsetenv may invalidate getenv's pointer.
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void put_environment_value(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

}  // namespace runner::test_support
