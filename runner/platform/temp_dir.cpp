// Temporary directories on POSIX systems: mkdtemp, and removal by the
// standard library, which removes a symbolic link without following it.

#include "runner/platform/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "runner/platform/temp_dir_system.hpp"

namespace runner::platform {

std::filesystem::path temp_root() {
    // getenv is safe here: nothing in this project changes its own
    // environment while threads run.
    const char* dir = std::getenv("TMPDIR");
    if (dir == nullptr || *dir == '\0') return "/tmp";
    std::error_code error;
    std::filesystem::path root = std::filesystem::absolute(dir, error);
    // Without a current directory the relative name is all there is;
    // create_in reports that error.
    return error ? std::filesystem::path(dir) : root;
}

namespace detail {

std::error_code make_unique_dir(std::filesystem::path::string_type& stem) {
    std::string name_template = stem + "XXXXXX";
    if (::mkdtemp(name_template.data()) == nullptr) {
        return {errno, std::system_category()};
    }
    stem = std::move(name_template);
    return {};
}

void remove_tree(const std::filesystem::path& dir) noexcept {
    std::error_code ignored;
    try {
        std::filesystem::remove_all(dir, ignored);
    } catch (...) {
        // remove_all may still throw bad_alloc; a leftover directory is the
        // lesser harm here.
    }
}

}  // namespace detail

}  // namespace runner::platform
