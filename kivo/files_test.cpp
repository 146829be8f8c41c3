#include "kivo/files.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <system_error>

#include "kivo/testing/sandbox.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;

TEST(ReadFile, GivesEveryByteBackWhateverTheSize) {
    const auto root = test::scratch_dir();
    // Empty, and around the size read at once (64 KiB), NUL bytes included.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                                   std::size_t{65537}, std::size_t{200000}}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<char>(i * 13 % 256);
        }
        const fs::path path = root.path() / ("file" + std::to_string(size));
        test::write_bytes(path, bytes);
        const auto read = read_file(path);
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_TRUE(*read == bytes) << "the bytes read differ from the file";
    }
}

TEST(ReadFile, FailsWithTheErrorOfTheStepThatFailed) {
    const auto root = test::scratch_dir();
    const struct {
        const char* what;
        fs::path path;
        int error;
    } cases[] = {
        {"missing file", root.path() / "missing", ENOENT},
        {"parent is a file", root.path() / "plain" / "below", ENOTDIR},
        {"directory", root.path(), EISDIR},
    };
    test::write_bytes(root.path() / "plain", "x");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto read = read_file(c.path);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), std::error_code(c.error, std::system_category())) << read.error().message();
    }
}

}  // namespace
}  // namespace kivo
