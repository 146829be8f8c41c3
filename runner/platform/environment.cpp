/*
 * Copies what getenv and argv hold, byte for byte, into strings the caller owns.
 */
#include "runner/platform/environment.hpp"

#include <cstdlib>

namespace runner::platform {

std::optional<std::string> environment_variable(std::string_view name) {
    // getenv is safe here: the runner never modifies its environment.
    const char* value = std::getenv(std::string(name).c_str());
    // Null is unset only; a variable set to empty text gives an empty string.
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

std::vector<std::string> command_line_arguments(int argc, const char* const* argv) {
    std::vector<std::string> args;
    // A negative argc, cast as it is, would become a huge size and make reserve throw.
    args.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
    for (int i = 0; i < argc && argv[i] != nullptr; ++i) {
        args.emplace_back(argv[i]);
    }
    return args;
}

std::vector<std::string_view> home_variable_names() { return {"HOME"}; }

}  // namespace runner::platform
