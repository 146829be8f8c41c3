#include <fcntl.h>
#include <io.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "kivo/paths.hpp"
#include "kivo/system.hpp"

namespace kivo {

namespace fs = std::filesystem;

namespace {

std::string from_u8(const std::u8string& text) { return {text.begin(), text.end()}; }

}  // namespace

void use_binary_standard_streams() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

std::span<const std::string_view> home_variables() {
    // HOME first, as everywhere; then the profile folder, which is where
    // Windows keeps a user's files and what its programs read.
    static constexpr std::array<std::string_view, 2> names = {"HOME", "USERPROFILE"};
    return names;
}

std::string_view state_dir_variables_hint() { return "set ZEB_HOME (or HOME or USERPROFILE, for .zeb in that folder)"; }

std::string_view state_dir_help() {
    return "State lives under %ZEB_HOME%, by default .zeb in %HOME% or else %USERPROFILE%.\n";
}

fs::path path_from_utf8(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string path_text(const fs::path& path) { return from_u8(path.u8string()); }

std::string generic_path_text(const fs::path& path) { return from_u8(path.generic_u8string()); }

}  // namespace kivo
