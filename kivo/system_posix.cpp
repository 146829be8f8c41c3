#include <array>
#include <filesystem>
#include <string>

#include "kivo/paths.hpp"
#include "kivo/system.hpp"

namespace kivo {

namespace fs = std::filesystem;

void use_binary_standard_streams() {}

std::span<const std::string_view> home_variables() {
    static constexpr std::array<std::string_view, 1> names = {"HOME"};
    return names;
}

std::string_view state_dir_variables_hint() { return "set ZEB_HOME (or HOME, for $HOME/.zeb)"; }

std::string_view state_dir_help() { return "State lives under $ZEB_HOME, by default $HOME/.zeb.\n"; }

// The bytes as they are, whether they are UTF-8 or not.
fs::path path_from_utf8(std::string_view text) { return fs::path(std::string(text)); }

std::string path_text(const fs::path& path) { return path.string(); }

// "/" is the system's own separator: the text stays exactly as given.
std::string generic_path_text(const fs::path& path) { return path.string(); }

}  // namespace kivo
