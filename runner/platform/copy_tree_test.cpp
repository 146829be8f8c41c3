#include "runner/platform/copy_tree.hpp"

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>
#else
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runner/platform/file.hpp"
#include "runner/platform/paths.hpp"
#include "runner/platform/temp_dir.hpp"

namespace runner::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t mib = 1024 * 1024;

TempDir scratch() {
    auto created = TempDir::create("copy-tree-test-");
    if (!created) throw std::system_error(created.error());
    return std::move(created).value();
}

void write(const fs::path& path, std::string_view bytes) {
    if (const auto written = write_file(path, bytes); !written)
        throw std::system_error(written.error(), path_text(path));
}

std::string read(const fs::path& path) {
    auto bytes = read_file(path);
    if (!bytes) throw std::system_error(bytes.error(), path_text(path));
    return std::move(bytes).value();
}

// A path as the lines below show it, with forward slashes.
std::string text(const fs::path& path) {
    const std::u8string generic = path.generic_u8string();
    return {generic.begin(), generic.end()};
}

// Directories and a check of presence at any length: the library's own
// calls on Windows stop at MAX_PATH.
#ifdef _WIN32
std::wstring long_form(const fs::path& path) { return L"\\\\?\\" + path.lexically_normal().make_preferred().native(); }

void make_directories(const fs::path& path) {
    fs::path made;
    for (const fs::path& part : path) {
        made /= part;
        if (made.relative_path().empty()) continue;
        if (!::CreateDirectoryW(long_form(made).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
            throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), path_text(made));
        }
    }
}

bool present(const fs::path& path) { return ::GetFileAttributesW(long_form(path).c_str()) != INVALID_FILE_ATTRIBUTES; }
#else
void make_directories(const fs::path& path) { fs::create_directories(path); }

bool present(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }
#endif

#ifdef _WIN32
// The target of a symbolic link or junction, as its reparse data holds it;
// empty when `path` is no link.
std::string link_target(const fs::path& path) {
    HANDLE link = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (link == INVALID_HANDLE_VALUE) return {};
    std::vector<char> data(16 * 1024);
    DWORD size = 0;
    const BOOL read = ::DeviceIoControl(link, FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                                        static_cast<DWORD>(data.size()), &size, nullptr);
    ::CloseHandle(link);
    // REPARSE_DATA_BUFFER: after the tag and two lengths, the offset and
    // length of the substitute name and of the name to print; a symbolic
    // link has flags before its names, a junction none.
    if (!read || size < 20) return {};
    const auto field = [&](std::size_t at) {
        USHORT value = 0;
        std::memcpy(&value, data.data() + at, sizeof value);
        return std::size_t{value};
    };
    DWORD tag = 0;
    std::memcpy(&tag, data.data(), sizeof tag);
    const std::size_t names = tag == IO_REPARSE_TAG_SYMLINK ? 20 : 16;
    std::wstring name(field(14) / sizeof(wchar_t), L'\0');
    std::memcpy(name.data(), data.data() + names + field(12), field(14));
    return text(fs::path(name));
}

bool is_link(const fs::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A junction at `link` to the directory `target`, made as `mklink /J` makes
// one; false when the system refuses (Wine 8 has none).
bool make_junction(const fs::path& target, const fs::path& link) {
    if (!::CreateDirectoryW(link.c_str(), nullptr)) return false;
    HANDLE handle = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const std::wstring substitute = L"\\??\\" + target.native();
    const std::wstring print = target.native();
    const auto substitute_bytes = static_cast<USHORT>(substitute.size() * 2);
    const auto print_bytes = static_cast<USHORT>(print.size() * 2);
    std::vector<char> data(16 * 1024);
    const auto put = [&](std::size_t at, auto value) { std::memcpy(data.data() + at, &value, sizeof value); };
    put(0, static_cast<DWORD>(IO_REPARSE_TAG_MOUNT_POINT));
    put(4, static_cast<USHORT>(8 + substitute_bytes + 2 + print_bytes + 2));
    put(8, USHORT{0});
    put(10, substitute_bytes);
    put(12, static_cast<USHORT>(substitute_bytes + 2));
    put(14, print_bytes);
    std::memcpy(data.data() + 16, substitute.c_str(), substitute_bytes + 2u);
    std::memcpy(data.data() + 16 + substitute_bytes + 2, print.c_str(), print_bytes + 2u);
    DWORD unused = 0;
    const BOOL made = ::DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, data.data(),
                                        16u + substitute_bytes + 2u + print_bytes + 2u, nullptr, 0, &unused, nullptr);
    ::CloseHandle(handle);
    if (!made) ::RemoveDirectoryW(link.c_str());
    return made != 0;
}
#endif

// Every entry under `root`, links not followed, as one line each: its kind,
// its permission bits, and its bytes or its target.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::file_status status = it->symlink_status();
        const auto bits = std::to_string(static_cast<unsigned>(status.permissions()) & 0777);
        std::string& line = entries[text(it->path().lexically_relative(root))];
#ifdef _WIN32
        // The library knows no links on Windows, and would go into them.
        if (is_link(it->path())) {
            line = "link -> " + link_target(it->path());
            if (fs::is_directory(status)) it.disable_recursion_pending();
        } else if (fs::is_directory(status)) {
#else
        if (fs::is_symlink(status)) {
            line = "link -> " + fs::read_symlink(it->path()).native();
        } else if (fs::is_directory(status)) {
#endif
            line = "dir " + bits;
        } else if (fs::is_regular_file(status)) {
            line = "file " + bits + ": " + read(it->path());
        } else {
            line = "other";
        }
    }
    return entries;
}

CopiedTree copied(Expected<CopiedTree, CopyTreeError> result) {
    if (!result) {
        ADD_FAILURE() << "the copy failed at " << result.error().path << ": " << result.error().error.message();
        return {};
    }
    return std::move(result).value();
}

std::vector<std::string> left_out_lines(const CopiedTree& copy) {
    std::vector<std::string> lines;
    for (const LeftOut& entry : copy.left_out) lines.push_back(text(entry.path) + ": " + entry.reason);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A source tree, a destination beside it, and a directory outside both that
// links point to and that nothing may ever write into.
class CopyTreeTest : public testing::Test {
protected:
    void SetUp() override {
        for (const auto& dir : {source(), destination(), outside()}) fs::create_directory(dir);
        write(outside() / "kept", "outside");
        outside_at_start_ = snapshot(outside());
    }

    fs::path source() const { return dir_.path() / "source"; }
    fs::path destination() const { return dir_.path() / "outputs"; }
    fs::path outside() const { return dir_.path() / "outside"; }

    Expected<CopiedTree, CopyTreeError> copy(std::uint64_t budget = default_copy_budget) const {
        return copy_tree(source(), destination(), "case", stop_, budget);
    }

    void expect_outside_untouched() const { EXPECT_EQ(snapshot(outside()), outside_at_start_); }

    TempDir dir_ = scratch();
    RunStop stop_;
    std::map<std::string, std::string> outside_at_start_;
};

#ifndef _WIN32  // links and permission bits as POSIX has them; Windows' case follows
TEST_F(CopyTreeTest, CopiesFilesDirectoriesAndLinksAsTheyAre) {
    write(source() / "a.txt", "alpha");
    fs::permissions(source() / "a.txt", fs::perms(0640));
    write(source() / "run.sh", "#!/bin/sh\n");
    fs::permissions(source() / "run.sh", fs::perms(0750));
    write(source() / "empty", "");
    fs::create_directories(source() / "dir" / "nested");
    write(source() / "dir" / "nested" / "deeper.txt", std::string("a\0b", 3));
    fs::create_directory(source() / "read_only");
    write(source() / "read_only" / "inside", "ro");
    fs::permissions(source() / "read_only", fs::perms(0500));
    fs::create_symlink("a.txt", source() / "relative");
    fs::create_symlink(outside(), source() / "absolute");
    fs::create_symlink("nowhere", source() / "dangling");
    fs::create_symlink("dir", source() / "dir_link");

    const CopiedTree copy = copied(this->copy());
    EXPECT_EQ(copy.folder, destination() / "case");
    EXPECT_TRUE(copy.left_out.empty());
    auto expected = snapshot(source());
    // The owner may always write into a copied directory.
    expected["read_only"] = "dir 448";
    EXPECT_EQ(snapshot(copy.folder), expected);
    expect_outside_untouched();
    fs::permissions(source() / "read_only", fs::perms::owner_all);
}
#else
TEST_F(CopyTreeTest, CopiesFilesDirectoriesAndReadOnlyFilesAsTheyAre) {
    write(source() / "a.txt", "alpha");
    write(source() / "empty", "");
    fs::create_directories(source() / "dir" / "nested");
    fs::create_directory(source() / "dir" / "empty_dir");
    write(source() / "dir" / "nested" / "deeper.txt", std::string("a\0b", 3));
    write(source() / u8"na\u00efve-\u65e5\u672c", "named");
    write(source() / "read_only", "ro");
    ASSERT_TRUE(::SetFileAttributesW((source() / "read_only").c_str(), FILE_ATTRIBUTE_READONLY));
    write(source() / "big", std::string(3 * mib + 17, 'b'));

    const CopiedTree copy = copied(this->copy());
    EXPECT_EQ(copy.folder, destination() / "case");
    EXPECT_TRUE(copy.left_out.empty());
    EXPECT_EQ(snapshot(copy.folder), snapshot(source()));
    EXPECT_NE(::GetFileAttributesW((copy.folder / "read_only").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_EQ(::GetFileAttributesW((copy.folder / "a.txt").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    // The read-only copy goes with its temporary directory.
}

// A junction is copied as a junction to the same place, never gone into;
// a system without them (Wine 8) skips.
TEST_F(CopyTreeTest, JunctionIsCopiedAsALink) {
    if (!make_junction(outside(), source() / "junction")) GTEST_SKIP() << "this system makes no junctions";
    const CopiedTree copy = copied(this->copy());
    EXPECT_TRUE(copy.left_out.empty());
    EXPECT_TRUE(is_link(copy.folder / "junction"));
    EXPECT_EQ(link_target(copy.folder / "junction"), text(outside()));
    expect_outside_untouched();
}
#endif

// Whatever already has the case's name, however it got there, stays as it
// is; the copy goes to the next free name and never through a link.
TEST_F(CopyTreeTest, TakenNameIsNeitherFollowedNorMergedInto) {
    const struct {
        const char* what;
        std::function<void(const fs::path& taken, const fs::path& outside)> plant;
        const char* expected_name;
    } rows[] = {
#ifndef _WIN32  // Windows makes symbolic links for the privileged alone, and Wine 8 none at all
        {"a link to a directory outside", [](const auto& taken, const auto& out) { fs::create_symlink(out, taken); },
         "case.1"},
        {"a dangling link into the outside",
         [](const auto& taken, const auto& out) { fs::create_symlink(out / "made", taken); }, "case.1"},
        {"a directory with a linked subfolder",
         [](const auto& taken, const auto& out) {
             fs::create_directory(taken);
             fs::create_symlink(out, taken / "sub");
         },
         "case.1"},
        {"two names",
         [](const auto& taken, const auto& out) {
             fs::create_directory(taken);
             fs::create_symlink(out, taken.native() + ".1");
         },
         "case.2"},
#endif
        {"a file", [](const auto& taken, const auto&) { write(taken, "file"); }, "case.1"},
        {"a directory with a file in it",
         [](const auto& taken, const auto&) {
             fs::create_directory(taken);
             write(taken / "made", "planted");
         },
         "case.1"},
        {"a directory and a file",
         [](const auto& taken, const auto&) {
             fs::create_directory(taken);
             write(fs::path(taken) += ".1", "planted");
         },
         "case.2"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(destination());
        fs::create_directory(destination());
        fs::remove_all(source());
        fs::create_directories(source() / "sub");
        write(source() / "sub" / "file", "copied");
        write(source() / "made", "copied");
        row.plant(destination() / "case", outside());
        const auto before = snapshot(destination());

        const CopiedTree copy = copied(this->copy());
        EXPECT_EQ(copy.folder, destination() / row.expected_name);
        EXPECT_EQ(snapshot(copy.folder), snapshot(source()));
        auto after = snapshot(destination());
        std::erase_if(after, [&](const auto& entry) { return entry.first.starts_with(row.expected_name); });
        EXPECT_EQ(after, before);
        expect_outside_untouched();
    }
}

TEST_F(CopyTreeTest, EveryNameTakenIsAnError) {
    write(destination() / "case", "");
    for (int n = 1; n <= 99; ++n) write(destination() / ("case." + std::to_string(n)), "");
    const auto result = copy();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().error, std::errc::file_exists);
    EXPECT_EQ(std::distance(fs::directory_iterator(destination()), fs::directory_iterator()), 100);
}

TEST_F(CopyTreeTest, ErrorsNameTheirPathAndLeaveNothing) {
    write(dir_.path() / "file", "");
    const struct {
        const char* what;
        fs::path source;
        fs::path destination;
        std::string name;
        std::errc error;
        fs::path path;
    } rows[] = {
        {"missing source", dir_.path() / "missing", destination(), "case", std::errc::no_such_file_or_directory,
         dir_.path() / "missing"},
        {"source not a directory", dir_.path() / "file", destination(), "case", std::errc::not_a_directory,
         dir_.path() / "file"},
        {"missing destination", source(), dir_.path() / "missing", "case", std::errc::no_such_file_or_directory,
         dir_.path() / "missing"},
        {"name with a slash", source(), destination(), "a/b", std::errc::invalid_argument, destination() / "a/b"},
        {"parent as name", source(), destination(), "..", std::errc::invalid_argument, destination() / ".."},
        {"empty name", source(), destination(), "", std::errc::invalid_argument, destination() / ""},
#ifdef _WIN32
        {"name with a backslash", source(), destination(), "a\\b", std::errc::invalid_argument, destination() / "a\\b"},
        {"name with a drive", source(), destination(), "c:b", std::errc::invalid_argument, destination() / "c:b"},
#endif
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto result = copy_tree(row.source, row.destination, row.name, stop_);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().error, row.error);
        EXPECT_EQ(result.error().path, row.path);
        EXPECT_TRUE(fs::is_empty(destination()));
        expect_outside_untouched();
    }
}

// The folder the caller names may itself be a link (as /tmp is on some
// systems): the copy lands in the directory it leads to.
TEST_F(CopyTreeTest, DestinationNamedThroughALinkIsUsed) {
    write(source() / "file", "data");
    fs::create_directory(dir_.path() / "real_outputs");
#ifdef _WIN32
    if (!make_junction(dir_.path() / "real_outputs", dir_.path() / "linked_outputs")) {
        GTEST_SKIP() << "this system makes no junctions";
    }
#else
    fs::create_directory_symlink(dir_.path() / "real_outputs", dir_.path() / "linked_outputs");
#endif
    const auto result = copy_tree(source(), dir_.path() / "linked_outputs", "case", stop_);
    ASSERT_TRUE(result.has_value()) << result.error().error.message();
    EXPECT_EQ(result->folder, dir_.path() / "linked_outputs" / "case");
    EXPECT_EQ(read(dir_.path() / "real_outputs" / "case" / "file"), "data");
}

#ifndef _WIN32  // FIFOs, sockets, devices and holes made the POSIX way
// Twenty gibibytes of which a few bytes are data copy as those few bytes,
// with the holes, the trailing one included, left as holes.
TEST_F(CopyTreeTest, SparseFileKeepsItsHoles) {
    constexpr off_t size = off_t{20} * 1024 * 1024 * 1024;
    constexpr off_t middle = size / 2;
    {
        const int fd = ::open((source() / "sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
        ASSERT_EQ(::pwrite(fd, "middle", 6, middle), 6);
        ::close(fd);
    }
    struct stat source_st {};
    ASSERT_EQ(::stat((source() / "sparse").c_str(), &source_st), 0);
    if (source_st.st_blocks * 512 > 1 * static_cast<off_t>(mib)) GTEST_SKIP() << "this file system keeps no holes";

    const auto started = std::chrono::steady_clock::now();
    const CopiedTree copy = copied(this->copy());
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_LT(elapsed, 1s);
    EXPECT_TRUE(copy.left_out.empty());

    const fs::path copied_file = copy.folder / "sparse";
    struct stat st {};
    ASSERT_EQ(::stat(copied_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, size);
    EXPECT_LE(st.st_blocks, source_st.st_blocks * 2);
    EXPECT_LT(st.st_blocks * 512, 1 * static_cast<off_t>(mib));
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    const int fd = ::open(copied_file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char bytes[16] = {};
    EXPECT_EQ(::pread(fd, bytes, 6, 0), 6);
    EXPECT_EQ(std::string(bytes, 6), std::string("head\0\0", 6));
    EXPECT_EQ(::pread(fd, bytes, 8, middle - 1), 8);
    EXPECT_EQ(std::string(bytes, 8), std::string("\0middle\0", 8));
    // Nothing but a hole after the last data.
    EXPECT_EQ(::lseek(fd, middle + static_cast<off_t>(mib), SEEK_DATA), -1);
    EXPECT_EQ(errno, ENXIO);
    ::close(fd);
}

// A FIFO must not even be opened: that would wait for a writer for ever.
TEST_F(CopyTreeTest, FifosSocketsAndDevicesAreLeftOutAndTheRestIsCopied) {
    for (int i = 0; i < 20; ++i) write(source() / ("file" + std::to_string(i)), std::to_string(i));
    fs::create_directory(source() / "dir");
    ASSERT_EQ(::mkfifo((source() / "pipe").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((source() / "dir" / "pipe").c_str(), 0600), 0);
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (source() / "socket").native();
        ASSERT_LT(path.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    std::vector<std::string> expected = {"dir/pipe: a FIFO", "pipe: a FIFO", "socket: a socket"};
    // Only a privileged user can make a device node.
    if (::mknod((source() / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
        expected.insert(expected.begin() + 1, "null: a device");
    }

    const CopiedTree copy = copied(this->copy());
    EXPECT_EQ(left_out_lines(copy), expected);
    auto copied_entries = snapshot(source());
    std::erase_if(copied_entries, [](const auto& entry) { return entry.second == "other"; });
    EXPECT_EQ(snapshot(copy.folder), copied_entries);
    EXPECT_EQ(copied_entries.size(), 21u);
}
#endif

TEST_F(CopyTreeTest, BudgetCountsDataAndLeavesOutAFileThatWouldGoOverIt) {
    const auto dense = [](std::size_t size) { return std::string(size, 'x'); };
    const struct {
        const char* what;
        std::uint64_t budget;
        std::vector<std::pair<std::string, std::size_t>> files;
        std::size_t copied_count;
        std::vector<std::string> left_out;
    } rows[] = {
        {"exactly the budget", 8192, {{"fits", 8192}}, 1, {}},
        {"one byte over",
         8192,
         {{"over", 8193}},
         0,
         {"over: 8193 bytes, more data than the 8192 bytes left of the copy's budget"}},
        {"what is left after another file", 10000, {{"one", 6000}, {"two", 6000}}, 1, {}},
        {"an empty file under a spent budget", 0, {{"empty", 0}}, 1, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(source());
        fs::create_directory(source());
        fs::remove_all(destination());
        fs::create_directory(destination());
        for (const auto& [name, size] : row.files) write(source() / name, dense(size));

        const CopiedTree copy = copied(this->copy(row.budget));
        const auto copied_entries = snapshot(copy.folder);
        EXPECT_EQ(copied_entries.size(), row.copied_count);
        for (const auto& [name, line] : copied_entries) EXPECT_EQ(line, snapshot(source())[name]);
        if (row.files.size() == 2) {
            // Either file may come first; the other is what goes over.
            const std::string left = copied_entries.contains("one") ? "two" : "one";
            EXPECT_EQ(left_out_lines(copy),
                      std::vector<std::string>{left + ": 6000 bytes, more data than the 4000 bytes left of the "
                                                      "copy's budget"});
        } else {
            EXPECT_EQ(left_out_lines(copy), row.left_out);
        }
    }

#ifndef _WIN32  // a file grown on Windows is data, unless marked sparse
    // Length is not data: a gibibyte of holes round one block fits a budget
    // of a few blocks.
    fs::remove_all(destination());
    fs::create_directory(destination());
    const fs::path sparse = source() / "sparse";
    write(sparse, "data");
    fs::resize_file(sparse, 1024 * mib);
    const CopiedTree copy = copied(this->copy(64 * 1024));
    EXPECT_TRUE(copy.left_out.empty());
    EXPECT_EQ(fs::file_size(copy.folder / "sparse"), 1024 * mib);

    // A sparse file over the budget is named with its length and its data,
    // not with its length as if all of it were data.
    fs::remove_all(destination());
    fs::create_directory(destination());
    fs::remove(sparse);
    write(sparse, std::string(3 * 4096, 'x'));
    fs::resize_file(sparse, 1024 * mib);
    const CopiedTree over = copied(this->copy(8192));
    EXPECT_EQ(left_out_lines(over), std::vector<std::string>{"sparse: a sparse file of 1073741824 bytes with 12288 "
                                                             "bytes of data, more than the 8192 bytes left of the "
                                                             "copy's budget"});
#endif
}

TEST_F(CopyTreeTest, StopBeforeTheCopyMakesNothing) {
    write(source() / "file", "x");
    stop_.request();
    const auto result = copy();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().error, std::errc::operation_canceled);
    EXPECT_TRUE(fs::is_empty(destination()));
}

// The stop comes as soon as the copy's folder appears, while a file far
// larger than a chunk is copied; what was copied goes again, without the
// removal following the copied link to the outside.
TEST_F(CopyTreeTest, StopDuringTheCopyRemovesThePartialCopy) {
#ifdef _WIN32
    make_junction(outside(), source() / "link");  // where the system has junctions
#else
    fs::create_symlink(outside(), source() / "link");
#endif
    fs::create_directories(source() / "dir" / "sub");
    write(source() / "dir" / "sub" / "file", "x");
    write(source() / "big", std::string(64 * mib, 'x'));

#ifdef _WIN32
    const HANDLE watch = ::FindFirstChangeNotificationW(destination().c_str(), FALSE, FILE_NOTIFY_CHANGE_DIR_NAME);
    ASSERT_NE(watch, INVALID_HANDLE_VALUE);
    std::thread stopper([&] {
        if (::WaitForSingleObject(watch, INFINITE) == WAIT_OBJECT_0) stop_.request();
    });
    const auto result = copy(1024 * mib);
    // Wakes the watcher should the copy have made no folder.
    fs::create_directory(destination() / "done");
    stopper.join();
    ::FindCloseChangeNotification(watch);
#else
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, destination().c_str(), IN_CREATE), 0);
    std::thread stopper([&] {
        alignas(inotify_event) char event[sizeof(inotify_event) + NAME_MAX + 1];
        if (::read(watch, event, sizeof event) > 0) stop_.request();
    });
    const auto result = copy(1024 * mib);
    // Wakes the watcher should the copy have made no folder.
    write(destination() / "done", "");
    stopper.join();
    ::close(watch);
#endif

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().error, std::errc::operation_canceled);
    EXPECT_EQ(result.error().path, destination() / "case");
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(destination()), fs::directory_iterator()),
              std::vector<fs::path>{destination() / "done"});
    expect_outside_untouched();
}

#ifdef _WIN32
// Windows has no calls relative to an open directory: the copy holds each
// of its directories open instead, so that nobody can move one away (and
// put a junction in its place) while the copy writes under it.
TEST_F(CopyTreeTest, FolderCannotBeMovedAwayDuringTheCopy) {
    if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
        GTEST_SKIP() << "Wine renames a directory that is held open without shared deletion";
    }
    fs::create_directory(source() / "dir");
    write(source() / "dir" / "big", std::string(64 * mib, 'x'));
    const HANDLE watch = ::FindFirstChangeNotificationW(destination().c_str(), TRUE, FILE_NOTIFY_CHANGE_FILE_NAME);
    ASSERT_NE(watch, INVALID_HANDLE_VALUE);
    DWORD folder_move = 0;
    DWORD dir_move = 0;
    std::thread mover([&] {
        // The first file made in the copy: its directories exist by now.
        if (::WaitForSingleObject(watch, INFINITE) == WAIT_OBJECT_0) {
            const fs::path folder = destination() / "case";
            folder_move = ::MoveFileW(folder.c_str(), (destination() / "moved").c_str()) ? 0 : ::GetLastError();
            dir_move = ::MoveFileW((folder / "dir").c_str(), (folder / "moved").c_str()) ? 0 : ::GetLastError();
        }
        stop_.request();
    });
    const auto result = copy(1024 * mib);
    write(destination() / "done", "");  // wakes the watcher should the copy have made no file
    mover.join();
    ::FindCloseChangeNotification(watch);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().error, std::errc::operation_canceled);
    EXPECT_TRUE(folder_move == ERROR_SHARING_VIOLATION || folder_move == ERROR_ACCESS_DENIED) << folder_move;
    EXPECT_TRUE(dir_move == ERROR_SHARING_VIOLATION || dir_move == ERROR_ACCESS_DENIED) << dir_move;
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(destination()), fs::directory_iterator()),
              std::vector<fs::path>{destination() / "done"});
}
#endif

TEST_F(CopyTreeTest, DirectoriesDeeperThanTheLimitAreLeftOut) {
    fs::path deepest;
    for (std::size_t depth = 0; depth <= copy_depth_limit + 1; ++depth) deepest /= "d";
    make_directories(source() / deepest);
    ASSERT_TRUE(present(source() / deepest));
    write(source() / deepest.parent_path().parent_path() / "file", "kept");

    const CopiedTree copy = copied(this->copy());
    ASSERT_EQ(copy.left_out.size(), 1u);
    EXPECT_EQ(copy.left_out[0].path, deepest.parent_path());
    EXPECT_EQ(copy.left_out[0].reason, "it is more than 128 directories deep");
    EXPECT_EQ(read(copy.folder / deepest.parent_path().parent_path() / "file"), "kept");
    EXPECT_TRUE(present(copy.folder / deepest.parent_path().parent_path()));
    EXPECT_FALSE(present(copy.folder / deepest.parent_path()));
}

TEST_F(CopyTreeTest, CopyInsideItsSourceLeavesItselfOut) {
    write(source() / "file", "x");
    fs::create_directory(source() / "outputs");
    const CopiedTree copy = copied(copy_tree(source(), source() / "outputs", "case", stop_));
    EXPECT_EQ(left_out_lines(copy), std::vector<std::string>{"outputs/case: it is the copy itself"});
    auto expected = snapshot(source());
    expected.erase("outputs/case");
    expected.erase("outputs/case/file");
    expected.erase("outputs/case/outputs");
    EXPECT_EQ(snapshot(copy.folder), expected);
}

}  // namespace
}  // namespace runner::platform
