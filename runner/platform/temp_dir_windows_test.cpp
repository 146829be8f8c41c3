// Temporary directories on Windows: names, read-only entries, junctions and
// links inside, paths past MAX_PATH.

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runner/platform/file.hpp"
#include "runner/platform/temp_dir.hpp"

namespace runner::platform {
namespace {

namespace fs = std::filesystem;

// `path` in the form the wide calls take at any length.
std::wstring long_form(const fs::path& path) { return L"\\\\?\\" + path.lexically_normal().make_preferred().native(); }

bool present(const fs::path& path) { return ::GetFileAttributesW(long_form(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

void set_read_only(const fs::path& path) {
    const DWORD attributes = ::GetFileAttributesW(long_form(path).c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << path;
    ASSERT_TRUE(::SetFileAttributesW(long_form(path).c_str(), attributes | FILE_ATTRIBUTE_READONLY)) << path;
}

// A junction at `link` to the directory `target`, as `mklink /J` makes one;
// false where the system has none (Wine 8).
bool make_junction(const fs::path& target, const fs::path& link) {
    if (!::CreateDirectoryW(link.c_str(), nullptr)) return false;
    const HANDLE handle = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    // REPARSE_DATA_BUFFER for a mount point: tag, data length, reserved,
    // then the offsets and lengths of the substitute name (an NT path) and
    // the name to print, then both names, each with a terminator.
    const std::wstring substitute = L"\\??\\" + target.native();
    const std::wstring print = target.native();
    const auto substitute_bytes = static_cast<USHORT>(substitute.size() * sizeof(wchar_t));
    const auto print_bytes = static_cast<USHORT>(print.size() * sizeof(wchar_t));
    const auto data_length = static_cast<USHORT>(8 + substitute_bytes + 2 + print_bytes + 2);
    std::vector<char> data(8u + data_length);
    const auto put = [&](std::size_t at, auto value) { std::memcpy(data.data() + at, &value, sizeof value); };
    put(0, static_cast<DWORD>(IO_REPARSE_TAG_MOUNT_POINT));
    put(4, data_length);
    put(8, USHORT{0});
    put(10, substitute_bytes);
    put(12, static_cast<USHORT>(substitute_bytes + 2));
    put(14, print_bytes);
    std::memcpy(data.data() + 16, substitute.c_str(), substitute_bytes + 2u);
    std::memcpy(data.data() + 16 + substitute_bytes + 2, print.c_str(), print_bytes + 2u);
    DWORD unused = 0;
    const BOOL made = ::DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, data.data(), static_cast<DWORD>(data.size()),
                                        nullptr, 0, &unused, nullptr);
    ::CloseHandle(handle);
    if (!made) ::RemoveDirectoryW(link.c_str());
    return made != 0;
}

// A symbolic link that Windows 10 makes without a privilege in developer
// mode; false where it is refused, or where the call claims success and
// makes nothing (Wine 8).
bool make_symlink(const fs::path& target, const fs::path& link, bool directory) {
    const DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
    if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) return false;
    const DWORD attributes = ::GetFileAttributesW(link.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

TempDir created(Expected<TempDir, std::error_code> result) {
    if (!result) throw std::system_error(result.error());
    return std::move(result).value();
}

TEST(TempDirWindows, NewUniqueDirectoriesUnderTheSystemsRoot) {
    const fs::path root = temp_root();
    EXPECT_TRUE(root.is_absolute()) << root;
    EXPECT_NE(root.native().back(), L'\\') << root;
    EXPECT_TRUE(fs::is_directory(root)) << root;

    const TempDir first = created(TempDir::create("kivo-"));
    const TempDir second = created(TempDir::create("kivo-"));
    EXPECT_NE(first.path(), second.path());
    EXPECT_EQ(first.path().parent_path(), root);
    const std::wstring name = first.path().filename().native();
    ASSERT_EQ(name.size(), 11u);
    EXPECT_TRUE(name.starts_with(L"kivo-"));
    EXPECT_TRUE(std::all_of(name.begin() + 5, name.end(), [](wchar_t c) { return c < 128 && std::isalnum(c) != 0; }));

    // A prefix beyond ASCII is the name's start as it was given.
    const TempDir named = created(TempDir::create("\xc3\xa9t\xc3\xa9-"));
    EXPECT_TRUE(named.path().filename().native().starts_with(L"\u00e9t\u00e9-"));
    EXPECT_TRUE(fs::is_directory(named.path()));
}

// Read-only files and directories, deep below, past MAX_PATH: all of it goes.
TEST(TempDirWindows, EverythingInsideGoesReadOnlyAndLongPathsIncluded) {
    fs::path path;
    {
        const TempDir dir = created(TempDir::create("kivo-"));
        path = dir.path();
        ASSERT_TRUE(write_file(dir.path() / "read_only", "kept?"));
        set_read_only(dir.path() / "read_only");
        fs::create_directory(dir.path() / "read_only_dir");
        ASSERT_TRUE(write_file(dir.path() / "read_only_dir" / "inside", "x"));
        set_read_only(dir.path() / "read_only_dir" / "inside");
        set_read_only(dir.path() / "read_only_dir");
        fs::path deep = dir.path();
        for (int i = 0; i < 12; ++i) {
            deep /= std::wstring(30, static_cast<wchar_t>(L'a' + i));
            ASSERT_TRUE(::CreateDirectoryW(long_form(deep).c_str(), nullptr)) << ::GetLastError();
        }
        ASSERT_GT(deep.native().size(), std::size_t{MAX_PATH});
        ASSERT_TRUE(write_file(deep / "file", "deep"));
        set_read_only(deep / "file");
        EXPECT_EQ(read_file(deep / "file").value(), "deep");
    }
    EXPECT_FALSE(present(path)) << path;
}

// A junction or link inside is removed as the link it is; what it leads to
// keeps every file. Wine 8 makes neither, and skips.
TEST(TempDirWindows, LinksInsideAreRemovedWithoutBeingFollowed) {
    const TempDir outside = created(TempDir::create("kivo-outside-"));
    ASSERT_TRUE(write_file(outside.path() / "kept", "outside"));
    fs::create_directory(outside.path() / "sub");
    ASSERT_TRUE(write_file(outside.path() / "sub" / "kept", "outside"));
    set_read_only(outside.path() / "sub" / "kept");

    fs::path path;
    std::vector<std::string> made;
    {
        const TempDir dir = created(TempDir::create("kivo-"));
        path = dir.path();
        if (make_junction(outside.path(), dir.path() / "junction")) made.push_back("junction");
        if (make_symlink(outside.path(), dir.path() / "directory_link", true)) made.push_back("directory link");
        if (make_symlink(outside.path() / "kept", dir.path() / "file_link", false)) made.push_back("file link");
        if (made.empty()) GTEST_SKIP() << "this system makes neither junctions nor symbolic links";
    }
    EXPECT_FALSE(present(path)) << path;
    EXPECT_EQ(read_file(outside.path() / "kept").value(), "outside");
    EXPECT_EQ(read_file(outside.path() / "sub" / "kept").value(), "outside");
    ::SetFileAttributesW((outside.path() / "sub" / "kept").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(TempDirWindows, MoveTransfersOwnershipAndKeepGivesItUp) {
    TempDir moved = created(TempDir::create("kivo-"));
    const fs::path path = moved.path();
    {
        const TempDir target = std::move(moved);
        EXPECT_TRUE(moved.path().empty());
        EXPECT_TRUE(fs::is_directory(path));
    }
    EXPECT_FALSE(present(path));

    TempDir kept = created(TempDir::create("kivo-"));
    const fs::path kept_path = kept.keep();
    { const TempDir released = std::move(kept); }
    EXPECT_TRUE(fs::is_directory(kept_path));
    fs::remove(kept_path);
}

TEST(TempDirWindows, RelativeParentsGiveAbsolutePathsAndMissingOnesAnError) {
    const TempDir parent = created(TempDir::create("kivo-"));
    fs::create_directory(parent.path() / "current");
    // On the same drive as the parent, which a path relative to another
    // drive's directory cannot reach.
    const fs::path was = fs::current_path();
    fs::current_path(parent.path() / "current");
    const auto inside = TempDir::create_in("..", "in-");
    fs::current_path(was);
    ASSERT_TRUE(inside.has_value()) << inside.error().message();
    EXPECT_TRUE(inside->path().is_absolute()) << inside->path();
    EXPECT_EQ(inside->path().parent_path(), parent.path());
    EXPECT_TRUE(fs::is_directory(inside->path()));

    const auto missing = TempDir::create_in(parent.path() / "missing", "in-");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

// Whatever owned them, the directories are gone, and none can be made
// after. In a child process: the switch is process-wide and one-way.
TEST(TempDirWindows, RemovalBeforeExitTakesEveryDirectoryAndRefusesNewOnes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto owned = TempDir::create("kivo-").value();
            auto kept = TempDir::create("kivo-").value();
            const auto kept_path = kept.keep();
            fs::create_directories(owned.path() / "a" / "b");
            (void)write_file(owned.path() / "a" / "b" / "file", "content");
            set_read_only(owned.path() / "a" / "b" / "file");
            remove_temp_dirs_before_exit();
            remove_temp_dirs_before_exit();
            const bool owned_gone = !present(owned.path());
            const bool kept_stays = fs::is_directory(kept_path);
            fs::remove(kept_path);
            const auto later = TempDir::create("kivo-");
            const bool refused = !later && later.error() == std::errc::operation_canceled;
            std::fprintf(stderr, "gone %d, kept %d, refused %d\n", owned_gone, kept_stays, refused);
            std::exit(owned_gone && kept_stays && refused ? 0 : 1);
        },
        testing::ExitedWithCode(0), "gone 1, kept 1, refused 1");
}

}  // namespace
}  // namespace runner::platform
