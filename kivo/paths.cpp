#include "kivo/paths.hpp"

#include <cstdint>
#include <random>

namespace kivo {

namespace fs = std::filesystem;

#ifdef _WIN32
namespace {

std::string from_u8(const std::u8string& text) { return {text.begin(), text.end()}; }

}  // namespace

fs::path path_from_utf8(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string path_text(const fs::path& path) { return from_u8(path.u8string()); }

std::string generic_path_text(const fs::path& path) { return from_u8(path.generic_u8string()); }
#else
// The bytes as they are, whether they are UTF-8 or not.
fs::path path_from_utf8(std::string_view text) { return fs::path(std::string(text)); }

std::string path_text(const fs::path& path) { return path.string(); }

// "/" is the system's own separator: the text stays exactly as given.
std::string generic_path_text(const fs::path& path) { return path.string(); }
#endif

fs::path unpredictable_sibling(const fs::path& path) {
    static constexpr std::string_view hex = "0123456789abcdef";
    std::random_device random;
    std::string suffix = ".";
    for (int word = 0; word < 2; ++word) {
        std::uint32_t bits = random();
        for (int digit = 0; digit < 8; ++digit, bits >>= 4) {
            suffix += hex[bits & 0xf];
        }
    }
    suffix += ".partial";
    fs::path sibling = path;
    sibling += suffix;
    return sibling;
}

}  // namespace kivo
