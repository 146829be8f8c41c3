#pragma once

// A scratch directory for one test: new, empty and private to this user,
// under the temporary directory, and deleted with everything in it when the
// test lets it go.

#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "runner/platform/temp_dir.hpp"

namespace runner::test_support {

class ScratchDir {
public:
    // Named "<prefix>" and six random letters or digits; the prefix is UTF-8
    // text on every system. A directory that cannot be made fails the test
    // by the exception.
    explicit ScratchDir(std::string_view prefix = "kivo-test-") : dir_(make(prefix)) {}

    const std::filesystem::path& path() const { return dir_.path(); }

private:
    static platform::TempDir make(std::string_view prefix) {
        auto created = platform::TempDir::create(prefix);
        if (!created) throw std::system_error(created.error(), "cannot create a scratch directory");
        return std::move(created).value();
    }

    platform::TempDir dir_;
};

}  // namespace runner::test_support
