#include "runner/platform/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <string>
#include <utility>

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

std::variant<TempDir, std::error_code> TempDir::create_in(const std::filesystem::path& parent,
                                                          std::string_view prefix) {
    // Absolute, so that the path still names the directory from wherever a
    // child process that is given it starts.
    std::error_code error;
    const std::filesystem::path absolute_parent = std::filesystem::absolute(parent, error);
    if (error) return error;
    std::string name_template = (absolute_parent / prefix).native();
    name_template += "XXXXXX";
    if (::mkdtemp(name_template.data()) == nullptr) {
        return std::error_code(errno, std::system_category());
    }
    return TempDir(std::filesystem::path(std::move(name_template)));
}

std::variant<TempDir, std::error_code> TempDir::create(std::string_view prefix) {
    return create_in(temp_root(), prefix);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

TempDir::~TempDir() { remove(); }

std::filesystem::path TempDir::keep() noexcept { return std::exchange(path_, {}); }

void TempDir::remove() noexcept {
    if (path_.empty()) {
        return;
    }
    std::error_code ignored;
    try {
        std::filesystem::remove_all(path_, ignored);
    } catch (...) {
        // remove_all may still throw bad_alloc; a leftover directory is the
        // lesser harm in a destructor.
    }
    path_.clear();
}

}  // namespace runner::platform
