/*
 * Makes symbolic links through the standard library's error_code overloads, so that a refusal is
 * returned instead of thrown, and answers every junction request with function_not_supported.
 */
#include "kivo/testing/links.hpp"

namespace kivo::test {

runner::Expected<void, std::error_code> plant_symlink(const std::filesystem::path& target,
                                                      const std::filesystem::path& link, bool directory) {
    std::error_code error;
    // On POSIX both calls make the same kind of link; the flag matters only where links record it.
    if (directory) {
        std::filesystem::create_directory_symlink(target, link, error);
    } else {
        std::filesystem::create_symlink(target, link, error);
    }
    if (error) return runner::unexpected(error);
    return {};
}

runner::Expected<void, std::error_code> plant_junction(const std::filesystem::path& /*target*/,
                                                       const std::filesystem::path& /*link*/) {
    return runner::unexpected(std::make_error_code(std::errc::function_not_supported));
}

}  // namespace kivo::test
