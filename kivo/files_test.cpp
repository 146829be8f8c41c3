#include "kivo/files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "kivo/testing/links.hpp"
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
#ifdef _WIN32
    // The system's own error codes, as Windows gives them.
    constexpr int file_not_found = 2;
    constexpr int path_not_found = 3;
    constexpr int access_denied = 5;
#endif
    const struct {
        const char* what;
        fs::path path;
        int error;
    } cases[] = {
#ifdef _WIN32
        {"missing file", root.path() / "missing", file_not_found},
        {"parent is a file", root.path() / "plain" / "below", path_not_found},
        {"directory", root.path(), access_denied},
#else
        {"missing file", root.path() / "missing", ENOENT},
        {"parent is a file", root.path() / "plain" / "below", ENOTDIR},
        {"directory", root.path(), EISDIR},
#endif
    };
    test::write_bytes(root.path() / "plain", "x");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto read = read_file(c.path);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), std::error_code(c.error, std::system_category())) << read.error().message();
    }
}

// The names in `dir`, to see that nothing was left beside a file.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ReplaceFile, ReplacesTheWholeFileAndLeavesNothingBeside) {
    const auto root = test::scratch_dir();
    const fs::path path = root.path() / "file.md";
    for (const std::string& text :
         {std::string("first\n"), std::string(100000, 'x'), std::string("\r\n\0", 3), std::string()}) {
        const auto replaced = replace_file(path, text);
        ASSERT_TRUE(replaced) << replaced.error();
        EXPECT_TRUE(test::read_bytes(path) == text);
        EXPECT_EQ(names_in(root.path()), std::vector<std::string>{"file.md"});
    }
}

TEST(ReplaceFile, ADirectoryInThePlaceOfTheFileIsRefusedAndLeavesNothingBehind) {
    const auto root = test::scratch_dir();
    fs::create_directories(root.path() / "file.md" / "inside");
    const auto before = test::snapshot_tree(root.path());
    const auto replaced = replace_file(root.path() / "file.md", "text");
    ASSERT_FALSE(replaced);
    EXPECT_TRUE(replaced.error().starts_with("cannot move ")) << replaced.error();
    EXPECT_EQ(test::snapshot_tree(root.path()), before);
}

TEST(ReplaceFile, ReplacesALinkAtThePathInsteadOfWritingWhereItLeads) {
    const auto root = test::scratch_dir();
    const fs::path outside = root.path() / "outside.txt";
    const fs::path path = root.path() / "dir" / "file.md";
    test::write_bytes(outside, "outside");
    fs::create_directories(path.parent_path());
    if (const std::error_code error = test::plant_symlink(outside, path)) {
        GTEST_SKIP() << "no symbolic link here: " << error.message();
    }
    const auto replaced = replace_file(path, "inside");
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(test::read_bytes(outside), "outside");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(test::read_bytes(path), "inside");
}

TEST(CopyToNewFile, CopiesEveryByteToANewFile) {
    const auto root = test::scratch_dir();
    // Across the size copied at once (64 KiB).
    std::string bytes(200000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 7 % 251);
    }
    test::write_bytes(root.path() / "from", bytes);
    test::write_bytes(root.path() / "empty", "");
    for (const char* from : {"from", "empty"}) {
        SCOPED_TRACE(from);
        const fs::path to = root.path() / (std::string(from) + ".copy");
        EXPECT_EQ(copy_to_new_file(root.path() / from, to), std::error_code());
        EXPECT_TRUE(test::read_bytes(to) == test::read_bytes(root.path() / from));
    }
}

TEST(CopyToNewFile, RefusesAnythingAtTheTargetAndWritesThroughNoLink) {
    struct Case {
        const char* what;
        // Plants something at `to`, or says why it cannot.
        std::error_code (*plant)(const fs::path& outside, const fs::path& to);
        // The error is file_exists, else any.
        bool file_exists = true;
    };
    const Case cases[] = {
        {"a file",
         [](const fs::path&, const fs::path& to) {
             test::write_bytes(to, "taken");
             return std::error_code();
         }},
        {"a link to a file outside",
         [](const fs::path& outside, const fs::path& to) {
             test::write_bytes(outside / "target.txt", "outside");
             return test::plant_symlink(outside / "target.txt", to);
         }},
        {"a link that leads nowhere",
         [](const fs::path& outside, const fs::path& to) { return test::plant_symlink(outside / "target.txt", to); }},
        {"a directory link",
         [](const fs::path& outside, const fs::path& to) {
             return test::plant_symlink(outside, to, /*directory=*/true);
         },
         false},
#ifdef _WIN32
        {"a junction", [](const fs::path& outside, const fs::path& to) { return test::plant_junction(outside, to); },
         false},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto root = test::scratch_dir();
        const fs::path outside = root.path() / "outside";
        fs::create_directories(outside);
        test::write_bytes(root.path() / "from", "source");
        const fs::path to = root.path() / "to";
        if (const std::error_code error = c.plant(outside, to)) {
            std::cout << "note: " << c.what << " cannot be made here (" << error.message() << "), so not tried\n";
            continue;
        }
        const auto before = test::snapshot_tree(outside);
        const std::error_code copied = copy_to_new_file(root.path() / "from", to);
        if (c.file_exists) {
            EXPECT_EQ(copied, std::errc::file_exists) << copied.message();
        } else {
            EXPECT_TRUE(copied);
        }
        EXPECT_EQ(test::snapshot_tree(outside), before);
    }
}

}  // namespace
}  // namespace kivo
