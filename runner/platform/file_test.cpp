#include "runner/platform/file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "runner/platform/temp_dir.hpp"

namespace runner::platform {
namespace {

TempDir scratch() {
    auto created = TempDir::create("file-test-");
    if (!created) throw std::system_error(created.error());
    return std::move(created).value();
}

TEST(File, WritesAndReadsBackEveryByte) {
    const TempDir dir = scratch();
    // Past the read's chunk size, with a NUL and bytes that are not UTF-8.
    std::string bytes(40000, 'x');
    bytes[7] = '\0';
    bytes[20000] = '\xFF';
    const auto path = dir.path() / "data";
    ASSERT_FALSE(write_file(path, bytes));
    const auto read = read_file(path);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, bytes);

    // A second write replaces the content whole.
    ASSERT_FALSE(write_file(path, "short"));
    EXPECT_EQ(read_file(path).value(), "short");
}

// A new file is created only where nothing is: not over a file, and not
// through a symbolic link, which would let the write land elsewhere.
TEST(File, NewFileIsNeverAnExistingOne) {
    const TempDir dir = scratch();
    const auto fresh = dir.path() / "fresh";
    // Nothing to write, from a view without a pointer.
    ASSERT_FALSE(write_new_file(dir.path() / "empty", std::string_view()));
    EXPECT_EQ(read_file(dir.path() / "empty").value(), "");
    ASSERT_FALSE(write_new_file(fresh, std::string("a\0b", 3)));
    EXPECT_EQ(read_file(fresh).value(), std::string("a\0b", 3));
    EXPECT_EQ(std::filesystem::status(fresh).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    const std::error_code exists(EEXIST, std::system_category());
    EXPECT_EQ(write_new_file(fresh, "again"), exists);
    EXPECT_EQ(read_file(fresh).value(), std::string("a\0b", 3));

    const auto target = dir.path() / "target";
    ASSERT_FALSE(write_file(target, "outside"));
    std::filesystem::create_symlink(target, dir.path() / "link");
    std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
    EXPECT_EQ(write_new_file(dir.path() / "link", "through"), exists);
    EXPECT_EQ(write_new_file(dir.path() / "dangling", "through"), exists);
    EXPECT_EQ(read_file(target).value(), "outside");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere"));
    EXPECT_EQ(write_new_file("/dev/full", "x"), exists);
}

TEST(File, ReportsTheErrorOfEachStep) {
    const TempDir dir = scratch();
    const auto missing = read_file(dir.path() / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), std::error_code(ENOENT, std::system_category()));
    // A directory opens, but does not read.
    const auto directory = read_file(dir.path());
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error(), std::error_code(EISDIR, std::system_category()));

    EXPECT_EQ(write_file(dir.path() / "no" / "such" / "dir", "x"), std::error_code(ENOENT, std::system_category()));
    // The device takes the open and the buffered write; only the flush at the
    // close fails, and that failure must not be lost.
    EXPECT_EQ(write_file("/dev/full", "x"), std::error_code(ENOSPC, std::system_category()));
}

std::size_t open_descriptors() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Whichever step fails, the descriptor opened for the file is closed and the
// temporary file of a replacement is gone.
TEST(File, EveryWayOutClosesTheFileAndLeavesNoTemporary) {
    const TempDir dir = scratch();
    std::filesystem::create_directory(dir.path() / "directory");
    ASSERT_FALSE(write_file(dir.path() / "existing", "kept"));
    const std::error_code no_such(ENOENT, std::system_category());
    const std::size_t before = open_descriptors();

    EXPECT_EQ(replace_file(dir.path() / "directory", "x"), std::error_code(EISDIR, std::system_category()));
    EXPECT_EQ(replace_file(dir.path() / "missing" / "file", "x"), no_such);
    EXPECT_FALSE(replace_file(dir.path() / "replaced", "new"));
    EXPECT_EQ(check_replaceable(dir.path() / "directory"), std::error_code(EISDIR, std::system_category()));
    EXPECT_FALSE(check_replaceable(dir.path() / "checked"));
    EXPECT_EQ(write_new_file(dir.path() / "existing", "x"), std::error_code(EEXIST, std::system_category()));
    EXPECT_FALSE(write_new_file(dir.path() / "new", "x"));
    EXPECT_EQ(write_file("/dev/full", "x"), std::error_code(ENOSPC, std::system_category()));
    EXPECT_EQ(touch_file(dir.path() / "missing" / "file"), no_such);
    EXPECT_FALSE(touch_file(dir.path() / "touched"));
    EXPECT_FALSE(read_file(dir.path() / "missing").has_value());
    EXPECT_FALSE(read_file(dir.path() / "directory").has_value());

    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"directory", "existing", "new", "replaced", "touched"}));
    EXPECT_TRUE(names_in(dir.path() / "directory").empty());
    EXPECT_EQ(read_file(dir.path() / "replaced").value(), "new");
}

// Past two blocks, written in steps of every size: the blocks hold every
// byte in order, none past its size, and make the same file as one string.
TEST(MemoryStream, KeepsEveryByteInBlocks) {
    MemoryStream stream;
    std::string expected;
    for (std::size_t step = 1; expected.size() < 2 * MemoryStream::block_size + 100; step = step * 3 + 1) {
        const std::string bytes(step % 200000, static_cast<char>('a' + step % 26));
        std::fwrite(bytes.data(), 1, bytes.size(), stream.get());
        expected += bytes;
    }
    EXPECT_EQ(stream.text(), expected);
    const std::vector<std::string_view> pieces = stream.pieces();
    ASSERT_EQ(pieces.size(), 3u);
    for (const std::string_view piece : pieces) EXPECT_LE(piece.size(), MemoryStream::block_size);

    const TempDir dir = scratch();
    ASSERT_FALSE(replace_file(dir.path() / "whole", pieces));
    EXPECT_EQ(read_file(dir.path() / "whole").value(), expected);
}

}  // namespace
}  // namespace runner::platform
