#include "runner/platform/file.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <csignal>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "runner/platform/partial_files.hpp"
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
    ASSERT_TRUE(write_file(path, bytes));
    const auto read = read_file(path);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, bytes);

    // A second write replaces the content whole.
    ASSERT_TRUE(write_file(path, "short"));
    EXPECT_EQ(read_file(path).value(), "short");
}

// A new file is created only where nothing is: not over a file, and not
// through a symbolic link, which would let the write land elsewhere.
TEST(File, NewFileIsNeverAnExistingOne) {
    const TempDir dir = scratch();
    const auto fresh = dir.path() / "fresh";
    // Nothing to write, from a view without a pointer.
    ASSERT_TRUE(write_new_file(dir.path() / "empty", std::string_view()));
    EXPECT_EQ(read_file(dir.path() / "empty").value(), "");
    ASSERT_TRUE(write_new_file(fresh, std::string("a\0b", 3)));
    EXPECT_EQ(read_file(fresh).value(), std::string("a\0b", 3));

    EXPECT_EQ(write_new_file(fresh, "again").error(), std::errc::file_exists);
    EXPECT_EQ(read_file(fresh).value(), std::string("a\0b", 3));
    EXPECT_EQ(write_new_file(dir.path(), "x").error(), std::errc::file_exists);

#ifndef _WIN32  // Windows files have no permission bits; links need a privilege there
    EXPECT_EQ(std::filesystem::status(fresh).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::error_code exists(EEXIST, std::system_category());

    const auto target = dir.path() / "target";
    ASSERT_TRUE(write_file(target, "outside"));
    std::filesystem::create_symlink(target, dir.path() / "link");
    std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
    EXPECT_EQ(write_new_file(dir.path() / "link", "through").error(), exists);
    EXPECT_EQ(write_new_file(dir.path() / "dangling", "through").error(), exists);
    EXPECT_EQ(read_file(target).value(), "outside");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere"));
    EXPECT_EQ(write_new_file("/dev/full", "x").error(), exists);
#endif
}

TEST(File, ReportsTheErrorOfEachStep) {
    const TempDir dir = scratch();
    const auto missing = read_file(dir.path() / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
    // A directory opens, but does not read (Windows refuses the open).
    const auto directory = read_file(dir.path());
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error(), std::errc::is_a_directory);

    EXPECT_EQ(write_file(dir.path() / "no" / "such" / "dir", "x").error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(write_file(dir.path(), "x").error(), std::errc::is_a_directory);
    EXPECT_EQ(touch_file(dir.path() / "no" / "such" / "dir").error(), std::errc::no_such_file_or_directory);
    // A device that fails every write: ReplacementWritesIntoADevice.
}

// The process's open descriptors, or on Windows its open handles.
std::size_t open_descriptors() {
#ifdef _WIN32
    DWORD count = 0;
    ::GetProcessHandleCount(::GetCurrentProcess(), &count);
    return count;
#else
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
#endif
}

// The names in `dir`, sorted, in UTF-8.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::u8string name = entry.path().filename().u8string();
        names.emplace_back(name.begin(), name.end());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Whichever step fails, the descriptor opened for the file is closed and the
// temporary file of a replacement is gone.
TEST(File, EveryWayOutClosesTheFileAndLeavesNoTemporary) {
    const TempDir dir = scratch();
    std::filesystem::create_directory(dir.path() / "directory");
    ASSERT_TRUE(write_file(dir.path() / "existing", "kept"));
    const auto no_such = std::errc::no_such_file_or_directory;
    const std::size_t before = open_descriptors();

    EXPECT_EQ(replace_file(dir.path() / "directory", "x").error(), std::errc::is_a_directory);
    EXPECT_EQ(replace_file(dir.path() / "missing" / "file", "x").error(), no_such);
    EXPECT_TRUE(replace_file(dir.path() / "replaced", "new"));
    EXPECT_EQ(check_replaceable(dir.path() / "directory").error(), std::errc::is_a_directory);
    EXPECT_EQ(check_replaceable(dir.path() / "missing" / "file").error(), no_such);
    EXPECT_TRUE(check_replaceable(dir.path() / "checked"));
    EXPECT_EQ(write_new_file(dir.path() / "existing", "x").error(), std::errc::file_exists);
    EXPECT_TRUE(write_new_file(dir.path() / "new", "x"));
    EXPECT_EQ(touch_file(dir.path() / "missing" / "file").error(), no_such);
    EXPECT_TRUE(touch_file(dir.path() / "touched"));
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
    ASSERT_TRUE(replace_file(dir.path() / "whole", pieces));
    EXPECT_EQ(read_file(dir.path() / "whole").value(), expected);
}

// Writes between reads: each read gives every byte so far, the last block
// filled up across them, and writing goes on where it stopped.
TEST(MemoryStream, WritesGoOnAfterARead) {
    MemoryStream stream;
    std::string expected;
    EXPECT_EQ(stream.text(), "");
    for (const std::size_t size : {std::size_t{5}, MemoryStream::block_size - 3, std::size_t{1}, std::size_t{10}}) {
        const std::string bytes(size, static_cast<char>('a' + expected.size() % 26));
        std::fwrite(bytes.data(), 1, bytes.size(), stream.get());
        expected += bytes;
        const std::vector<std::string_view> pieces = stream.pieces();
        ASSERT_EQ(pieces.size(), (expected.size() + MemoryStream::block_size - 1) / MemoryStream::block_size);
        std::string joined;
        for (const std::string_view piece : pieces) joined += piece;
        ASSERT_EQ(joined, expected) << size;
    }
    std::fputs("end", stream.get());
    EXPECT_EQ(stream.text(), expected + "end");
}

// A reader opening the file at any moment of the replacements finds the
// old bytes or the new ones, whole: never a missing, empty or partial file.
TEST(File, ReplacementIsAtomicForReaders) {
#ifdef _WIN32
    // Windows moves a file over one that is open only with the POSIX
    // semantics of Windows 10 1709 and later; Wine 8 has none.
    if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
        GTEST_SKIP() << "Wine moves no file over one that is open";
    }
#endif
    const TempDir dir = scratch();
    const auto path = dir.path() / "replaced";
    const std::string first(100000, '1');
    const std::string second(50000, '2');
    ASSERT_TRUE(write_file(path, first));
    std::atomic<bool> done = false;
    std::size_t reads = 0;
    std::vector<std::string> wrong;
    std::thread reader([&] {
        while (!done.load()) {
            auto bytes = read_file(path);
            ++reads;
            if (!bytes) {
                wrong.push_back("error: " + bytes.error().message());
            } else if (*bytes != first && *bytes != second) {
                wrong.push_back(std::to_string(bytes->size()) + " bytes");
            }
        }
    });
    std::vector<std::error_code> errors;
    for (int i = 0; i < 200; ++i) {
        if (auto replaced = replace_file(path, i % 2 == 0 ? second : first); !replaced) {
            errors.push_back(replaced.error());
        }
    }
    done = true;
    reader.join();
    EXPECT_TRUE(errors.empty()) << errors.size() << " failed, first: " << errors.front().message();
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << reads << " reads, first: " << wrong.front();
    EXPECT_TRUE(read_file(path).value() == first);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"replaced"});
}

// Names beyond ASCII, and a long one past Windows' MAX_PATH with its
// directory, go through every call and come back as they were.
TEST(File, NonAsciiAndLongNamesRoundTrip) {
    const TempDir dir = scratch();
    const std::string long_name = std::string(240, 'n');
    for (const std::string& name : {std::string("na\xC3\xAFve-\xE6\x97\xA5\xE6\x9C\xAC-\xF0\x9F\x98\x80"), long_name}) {
        SCOPED_TRACE(name.size());
        const auto path = dir.path() / std::u8string(name.begin(), name.end());
        ASSERT_TRUE(write_new_file(path, "new"));
        EXPECT_EQ(read_file(path).value(), "new");
        ASSERT_TRUE(write_file(path, "written"));
        EXPECT_EQ(read_file(path).value(), "written");
        EXPECT_TRUE(check_replaceable(path));
        ASSERT_TRUE(replace_file(path, "replaced"));
        EXPECT_EQ(read_file(path).value(), "replaced");
        EXPECT_TRUE(touch_file(path));
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
        EXPECT_EQ(read_file(path).value(), "replaced");
        std::filesystem::remove(path);
    }
}

// touch_file makes a file that is not there, and moves the time of one
// that is to now without changing its bytes.
TEST(File, TouchCreatesOrUpdatesTheTime) {
    const TempDir dir = scratch();
    const auto fresh = dir.path() / "fresh";
    ASSERT_TRUE(touch_file(fresh));
    EXPECT_EQ(read_file(fresh).value(), "");

    const auto old_file = dir.path() / "old";
    ASSERT_TRUE(write_file(old_file, "bytes"));
    const auto long_ago = std::filesystem::last_write_time(old_file) - std::chrono::hours(24 * 365);
    std::filesystem::last_write_time(old_file, long_ago);
    ASSERT_TRUE(touch_file(old_file));
    EXPECT_GT(std::filesystem::last_write_time(old_file), long_ago + std::chrono::hours(24 * 364));
    EXPECT_EQ(read_file(old_file).value(), "bytes");
}

#ifndef _WIN32
// What the path names decides how a replacement is written: links are
// followed to the file they name and kept, a FIFO is written in place. No
// temporary file is left, whatever the outcome.
TEST(File, ReplacementWritesThroughLinksAndFifos) {
    const TempDir dir = scratch();
    const auto at = [&dir](const char* name) { return dir.path() / name; };
    namespace fs = std::filesystem;

    ASSERT_TRUE(write_file(at("target"), "old"));
    fs::create_symlink("target", at("link1"));
    fs::create_symlink("link1", at("link2"));
    EXPECT_TRUE(check_replaceable(at("link2")));
    ASSERT_TRUE(replace_file(at("link2"), "new"));
    EXPECT_TRUE(fs::is_symlink(at("link1")));
    EXPECT_TRUE(fs::is_symlink(at("link2")));
    EXPECT_EQ(read_file(at("target")).value(), "new");

    // A link to nothing yet: the file it names is made, in another directory.
    fs::create_directory(at("sub"));
    fs::create_symlink("sub/made", at("dangling"));
    ASSERT_TRUE(replace_file(at("dangling"), "made"));
    EXPECT_TRUE(fs::is_symlink(at("dangling")));
    EXPECT_EQ(read_file(at("sub") / "made").value(), "made");

    // Checked without waiting for a reader; written to the one that comes.
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    EXPECT_TRUE(check_replaceable(at("fifo")));
    std::string read_back;
    std::thread reader([&] { read_back = read_file(at("fifo")).value_or("read failed"); });
    const std::string_view pieces[] = {"through ", "the FIFO"};
    EXPECT_TRUE(replace_file(at("fifo"), pieces));
    reader.join();
    EXPECT_EQ(read_back, "through the FIFO");
    EXPECT_TRUE(fs::is_fifo(at("fifo")));

    fs::create_symlink("loop2", at("loop1"));
    fs::create_symlink("loop1", at("loop2"));
    EXPECT_EQ(replace_file(at("loop1"), "x").error(), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(check_replaceable(at("loop1")).error(), std::errc::too_many_symbolic_link_levels);

    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"dangling", "fifo", "link1", "link2", "loop1", "loop2", "sub", "target"}));
    EXPECT_EQ(names_in(at("sub")), std::vector<std::string>{"made"});
}

// Character devices of our own, numbered as the null and full devices are
// (only root may make them): written in place, never replaced, and the
// error of one that fails every write is the write's.
TEST(File, ReplacementWritesIntoADevice) {
    const TempDir dir = scratch();
    const auto null_device = dir.path() / "null";
    const auto full_device = dir.path() / "full";
    if (::mknod(null_device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 ||
        ::mknod(full_device.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
        GTEST_SKIP() << "cannot make a device here: " << std::strerror(errno);
    }
    if (write_file(null_device, "probe").error() == std::errc::permission_denied) {
        GTEST_SKIP() << "the scratch directory's file system refuses devices";
    }
    EXPECT_TRUE(check_replaceable(null_device));
    EXPECT_TRUE(replace_file(null_device, "discarded"));
    const std::error_code no_space(ENOSPC, std::system_category());
    EXPECT_EQ(replace_file(full_device, "refused").error(), no_space);
    // The device takes the open and the buffered write; only the flush at
    // the close fails, and that failure must not be lost.
    EXPECT_EQ(write_file(full_device, "refused").error(), no_space);
    EXPECT_TRUE(std::filesystem::is_character_file(null_device));
    EXPECT_TRUE(std::filesystem::is_character_file(full_device));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"full", "null"}));
}

// A process about to end without unwinding deletes the files that
// replacements are still writing, and lets no replacement start a new one.
// In a child process, as it closes the registry for good.
TEST(FileDeathTest, PartialFilesGoBeforeTheProcessEnds) {
    const TempDir dir = scratch();
    const std::string partial = (dir.path() / "report.xml.Ab12Cd").native();
    EXPECT_EXIT(
        {
            auto made = detail::partial_files().create(
                [&partial]() -> Expected<int, std::error_code> {
                    if (auto written = write_new_file(partial, "half"); !written) return unexpected(written.error());
                    return 0;
                },
                partial);
            remove_partial_files_before_exit();
            const bool gone = made && !std::filesystem::exists(partial);
            const bool refused = replace_file(dir.path() / "report.xml", "x").error() == std::errc::operation_canceled;
            std::_Exit(gone && refused ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_TRUE(names_in(dir.path()).empty());
}

// Sets the process's umask while it lives.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : previous_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(previous_); }
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;

private:
    mode_t previous_;
};

mode_t permissions_of(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return 07777;
    return status.st_mode & 07777;
}

// A new file gets what the umask leaves of 0666, as any new file does; a
// replaced one keeps its own permissions, neither wider nor narrower.
TEST(File, ReplacementKeepsThePermissionsOrFollowsTheUmask) {
    const TempDir dir = scratch();
    {
        const UmaskGuard private_files(077);
        ASSERT_TRUE(replace_file(dir.path() / "private", "new"));
        EXPECT_EQ(permissions_of(dir.path() / "private"), 0600u);

        ASSERT_TRUE(write_file(dir.path() / "shared", "old"));
        std::filesystem::permissions(dir.path() / "shared", std::filesystem::perms(0640));
        ASSERT_TRUE(replace_file(dir.path() / "shared", "new"));
        EXPECT_EQ(permissions_of(dir.path() / "shared"), 0640u);
    }
    const UmaskGuard usual(022);
    ASSERT_TRUE(replace_file(dir.path() / "usual", "new"));
    EXPECT_EQ(permissions_of(dir.path() / "usual"), 0644u);
    ASSERT_TRUE(write_file(dir.path() / "narrow", "old"));
    std::filesystem::permissions(dir.path() / "narrow", std::filesystem::perms(0600));
    ASSERT_TRUE(replace_file(dir.path() / "narrow", "new"));
    EXPECT_EQ(permissions_of(dir.path() / "narrow"), 0600u);
}

// Past the file size limit (ulimit -f), with SIGXFSZ ignored as the runner
// ignores it, the replacement fails with EFBIG and leaves the old file as
// it was and no temporary beside it.
TEST(File, ReplacementPastTheFileSizeLimitLeavesTheOldFile) {
    const TempDir dir = scratch();
    const auto report = dir.path() / "report";
    ASSERT_TRUE(write_file(report, "old"));
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit small = previous;
    small.rlim_cur = 4096;
    const auto previous_action = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto replaced = replace_file(report, std::string(10000, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previous_action);
    EXPECT_EQ(replaced.error(), std::errc::file_too_large);
    EXPECT_EQ(read_file(report).value(), "old");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"report"});
}

// With a mode, what has the name is replaced by a file new in every way:
// the mode less the umask, whatever the old file had; a link or a FIFO
// replaced, never followed or written through; a directory refused.
TEST(File, ReplacementWithAModeIsANewFileAtTheName) {
    const TempDir dir = scratch();
    const auto at = [&dir](const char* name) { return dir.path() / name; };
    namespace fs = std::filesystem;
    const UmaskGuard usual(022);
    constexpr FileMode mode{0666};

    ASSERT_TRUE(write_file(at("narrow"), "old"));
    fs::permissions(at("narrow"), fs::perms(0600));
    ASSERT_TRUE(replace_file(at("narrow"), "new", mode));
    EXPECT_EQ(permissions_of(at("narrow")), 0644u);
    EXPECT_EQ(read_file(at("narrow")).value(), "new");

    ASSERT_TRUE(write_file(at("target"), "outside"));
    fs::create_symlink("target", at("link"));
    fs::create_symlink("nowhere", at("dangling"));
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    for (const char* name : {"link", "dangling", "fifo"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(replace_file(at(name), name, mode));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at(name))));
        EXPECT_EQ(read_file(at(name)).value(), name);
    }
    EXPECT_EQ(read_file(at("target")).value(), "outside");

    fs::create_directories(at("dir") / "inside");
    const auto refused = replace_file(at("dir"), "x", mode);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::errc::is_a_directory);

    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"dangling", "dir", "fifo", "link", "narrow", "target"}));
    EXPECT_EQ(names_in(at("dir")), std::vector<std::string>{"inside"});
}

// A new file with a mode gets it less the umask, and is never one that is
// already there, a link included.
TEST(File, NewFileWithAModeFollowsTheUmask) {
    const TempDir dir = scratch();
    namespace fs = std::filesystem;
    const UmaskGuard usual(022);
    const auto made = dir.path() / "made";
    ASSERT_TRUE(write_new_file(made, "bytes", FileMode{0666}));
    EXPECT_EQ(permissions_of(made), 0644u);
    EXPECT_EQ(read_file(made).value(), "bytes");
    fs::create_symlink("nowhere", dir.path() / "dangling");
    for (const char* name : {"made", "dangling"}) {
        SCOPED_TRACE(name);
        const auto again = write_new_file(dir.path() / name, "other", FileMode{0666});
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), std::errc::file_exists);
    }
    EXPECT_EQ(read_file(made).value(), "bytes");
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}
#endif

}  // namespace
}  // namespace runner::platform
