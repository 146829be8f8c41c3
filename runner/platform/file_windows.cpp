#include "runner/platform/file.hpp"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runner/base/scope_guard.hpp"
#include "runner/platform/partial_files.hpp"
#include "runner/platform/temp_dir.hpp"
#include "runner/platform/windows_files.hpp"

namespace runner::platform {

namespace {

using windows_files::attributes_of;
using windows_files::is_real_directory;
using windows_files::last_error;
using windows_files::long_path;
using windows_files::random_name_part;
using windows_files::UniqueHandle;

// How many tries a new name of random letters gets before the last
// "exists" is taken for an answer.
constexpr int name_tries = 100;

// The error of an open or a rename at `path`: a directory there is
// is_a_directory (Windows says "access denied"), as on POSIX.
std::error_code error_at(const std::filesystem::path& path, std::error_code error) {
    if (is_real_directory(attributes_of(path))) return std::make_error_code(std::errc::is_a_directory);
    return error;
}

// Writes every piece, in order, through WriteFile's partial writes.
Expected<void, std::error_code> write_all(HANDLE file, std::span<const std::string_view> pieces) {
    constexpr std::size_t most = std::size_t{1} << 30;
    for (const std::string_view bytes : pieces) {
        for (std::size_t done = 0; done < bytes.size();) {
            const auto want = static_cast<DWORD>(std::min(bytes.size() - done, most));
            DWORD written = 0;
            if (!::WriteFile(file, bytes.data() + done, want, &written, nullptr))
                return runner::unexpected(last_error());
            if (written == 0) return runner::unexpected(std::make_error_code(std::errc::io_error));
            done += written;
        }
    }
    return {};
}

// Creates `path`, which must not exist, for writing; another name is
// never tried.
UniqueHandle create_new(const std::wstring& path, DWORD flags, DWORD access = GENERIC_WRITE) {
    return UniqueHandle(
        ::CreateFileW(path.c_str(), access, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | flags, nullptr));
}

// A new file of an unpredictable name beside `path`, open for writing;
// `temp` receives its name.
Expected<UniqueHandle, std::error_code> create_beside(const std::filesystem::path& path, std::wstring& temp,
                                                      DWORD flags, DWORD access = GENERIC_WRITE) {
    const std::wstring base = long_path(path);
    for (int attempt = 0;; ++attempt) {
        temp = base + L"." + random_name_part(8);
        UniqueHandle file = create_new(temp, flags, access);
        if (file) return file;
        const std::error_code error = last_error();
        if (error != std::errc::file_exists || attempt + 1 == name_tries) return runner::unexpected(error);
    }
}

// Renames the open file `file` over `target` (a long_path) with the
// semantics of POSIX: the name changes over at once even while someone has
// the old file open (as any reader here does, sharing deletion), who keeps
// reading the old bytes. Windows 10 1709 and later have it on NTFS; the
// error of a system without it is ERROR_INVALID_PARAMETER or
// ERROR_NOT_SUPPORTED (or ERROR_INVALID_FUNCTION, of a file system).
Expected<void, std::error_code> rename_over(HANDLE file, const std::wstring& target) {
    // FILE_RENAME_INFO, laid out by hand: older headers give it no flags.
    struct RenameInfo {
        DWORD flags;
        HANDLE root;
        DWORD name_bytes;
        WCHAR name[1];
    };
    constexpr DWORD posix_semantics = 0x2;     // FILE_RENAME_FLAG_POSIX_SEMANTICS
    constexpr DWORD replace_if_exists = 0x1;   // FILE_RENAME_FLAG_REPLACE_IF_EXISTS
    constexpr auto rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);  // FileRenameInfoEx
    // The name goes to the kernel as it is: an NT path, \??\ where the
    // wide calls take \\?\.
    std::wstring name = target;
    if (name.starts_with(L"\\\\?\\")) name[1] = L'?';
    const std::size_t bytes = offsetof(RenameInfo, name) + (name.size() + 1) * sizeof(WCHAR);
    std::vector<std::uint64_t> storage((bytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    auto* info = reinterpret_cast<RenameInfo*>(storage.data());
    info->flags = posix_semantics | replace_if_exists;
    info->root = nullptr;
    info->name_bytes = static_cast<DWORD>(name.size() * sizeof(WCHAR));
    std::copy(name.begin(), name.end(), info->name);
    if (!::SetFileInformationByHandle(file, rename_info_ex, info, static_cast<DWORD>(bytes))) {
        return runner::unexpected(last_error());
    }
    return {};
}

bool lacks_posix_rename(const std::error_code& error) {
    return error.value() == ERROR_INVALID_PARAMETER || error.value() == ERROR_NOT_SUPPORTED ||
           error.value() == ERROR_INVALID_FUNCTION;
}

// Closes `file`, whose close is the last step of a write and can fail.
Expected<void, std::error_code> close(UniqueHandle file) {
    if (!::CloseHandle(file.release())) return runner::unexpected(last_error());
    return {};
}

}  // namespace

MemoryStream::MemoryStream() {
    // In the temporary directory, private to this process (no sharing), and
    // deleted by the system when the last handle closes, however the
    // process ends.
    const std::filesystem::path dir = temp_root();
    UniqueHandle file;
    for (int attempt = 0; !file; ++attempt) {
        const std::wstring name = long_path(dir / (L"kivo-stream-" + random_name_part(12)));
        file.reset(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
        if (!file) {
            const std::error_code error = last_error();
            if (error != std::errc::file_exists || attempt + 1 == name_tries) {
                open_error_ = error;
                return;
            }
        }
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(file.get()), _O_RDWR | _O_BINARY);
    if (fd < 0) {
        open_error_ = std::error_code(errno, std::generic_category());
        return;
    }
    file.release();  // the descriptor owns it now
    auto close_fd = runner::ScopeGuard([fd] { ::_close(fd); });
    stream_.reset(::_fdopen(fd, "w+b"));
    if (!stream_) {
        open_error_ = std::error_code(errno, std::generic_category());
        return;
    }
    close_fd.dismiss();  // the stream owns it now
}

std::string MemoryStream::text() {
    std::string text;
    for (const std::string_view piece : pieces()) text += piece;
    return text;
}

std::vector<std::string_view> MemoryStream::pieces() {
    std::FILE* const file = stream_.get();
    if (file == nullptr) return {};
    std::fflush(file);
    const std::int64_t end = ::_ftelli64(file);
    if (end > 0 && static_cast<std::uint64_t>(end) > taken_) {
        // Only what came since the last call is read. The stream reads and
        // writes through one position; the seek back to the end lets it
        // write again.
        ::_fseeki64(file, static_cast<std::int64_t>(taken_), SEEK_SET);
        auto left = static_cast<std::uint64_t>(end) - taken_;
        while (left > 0) {
            if (blocks_.empty() || blocks_.back().size() == block_size) blocks_.emplace_back().reserve(block_size);
            std::string& block = blocks_.back();
            const std::size_t had = block.size();
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, block_size - had));
            block.resize(had + want);
            const std::size_t n = std::fread(block.data() + had, 1, want, file);
            block.resize(had + n);
            taken_ += n;
            left -= n;
            if (n < want) break;
        }
        ::_fseeki64(file, end, SEEK_SET);
    }
    return {blocks_.begin(), blocks_.end()};
}

Expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
    const UniqueHandle file(::CreateFileW(long_path(path).c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) return runner::unexpected(error_at(path, last_error()));
    std::string bytes;
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0 &&
        static_cast<std::uint64_t>(size.QuadPart) < std::numeric_limits<std::size_t>::max() / 2) {
        bytes.reserve(static_cast<std::size_t>(size.QuadPart));
    }
    // Read straight into the string, a chunk past its end at a time, until
    // the file has no more.
    constexpr std::size_t chunk = std::size_t{64} * 1024;
    for (;;) {
        const std::size_t had = bytes.size();
        bytes.resize(had + chunk);
        DWORD n = 0;
        if (!::ReadFile(file.get(), bytes.data() + had, static_cast<DWORD>(chunk), &n, nullptr)) {
            return runner::unexpected(last_error());
        }
        bytes.resize(had + n);
        if (n == 0) return bytes;
    }
}

Expected<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view bytes) {
    UniqueHandle file(::CreateFileW(long_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return runner::unexpected(error_at(path, last_error()));
    if (auto written = write_all(file.get(), std::span(&bytes, 1)); !written) return written;
    return close(std::move(file));
}

Expected<void, std::error_code> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
    // CREATE_NEW fails on anything that has the name, a link (dangling or
    // not) included, and never follows it.
    UniqueHandle file = create_new(long_path(path), 0);
    if (!file) {
        // Whatever has the name, a directory too, makes it taken, as
        // O_EXCL says; Windows calls a directory there "access denied".
        const std::error_code error = last_error();
        if (error != std::errc::file_exists && attributes_of(path) != INVALID_FILE_ATTRIBUTES) {
            return runner::unexpected(std::make_error_code(std::errc::file_exists));
        }
        return runner::unexpected(error);
    }
    if (auto written = write_all(file.get(), std::span(&bytes, 1)); !written) return written;
    return close(std::move(file));
}

Expected<void, std::error_code> write_new_file(const std::filesystem::path& path, std::string_view bytes,
                                               FileMode /*mode*/) {
    UniqueHandle file = create_new(long_path(path), 0);
    if (!file) {
        const std::error_code error = last_error();
        if (error != std::errc::file_exists && attributes_of(path) != INVALID_FILE_ATTRIBUTES) {
            return runner::unexpected(std::make_error_code(std::errc::file_exists));
        }
        return runner::unexpected(error);
    }
    // Half a file is none: the one made here goes again.
    auto remove_file = runner::ScopeGuard([&path, &file] {
        file.reset();
        ::DeleteFileW(long_path(path).c_str());
    });
    if (auto written = write_all(file.get(), std::span(&bytes, 1)); !written) return written;
    if (auto closed = close(std::move(file)); !closed) return closed;
    remove_file.dismiss();
    return {};
}

Expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view bytes) {
    return replace_file(path, std::span(&bytes, 1));
}

Expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                             FileMode /*mode*/) {
    // The rename of replace_file replaces the name's own entry, a link or a
    // junction included, and never follows it; only a directory is checked
    // first, so that nothing is made beside it.
    if (is_real_directory(attributes_of(path))) {
        return runner::unexpected(std::make_error_code(std::errc::is_a_directory));
    }
    // Windows refuses to replace a file that someone holds open without
    // sharing its deletion, and Wine refuses also while another replacement
    // of the same file is under way (access denied). Such a conflict passes
    // by itself and there is no event to wait for, so the replacement is
    // tried again after pauses that double, for about two seconds in all.
    using namespace std::chrono_literals;
    constexpr auto patience = 2000ms;
    auto pause = 1ms;
    for (auto waited = 0ms;; waited += pause, pause = std::min(pause * 2, std::chrono::milliseconds(100))) {
        auto replaced = replace_file(path, std::span(&bytes, 1));
        if (replaced) return replaced;
        const std::error_code& error = replaced.error();
        const bool in_use = error.category() == std::system_category() &&
                            (error.value() == ERROR_ACCESS_DENIED || error.value() == ERROR_SHARING_VIOLATION);
        if (!in_use || waited >= patience) return replaced;
        std::this_thread::sleep_for(pause);
    }
}

namespace {

// Deletes the file named `name` that replace_file made, unless renamed.
class PartialFileName {
public:
    explicit PartialFileName(std::wstring name) : name_(std::move(name)) {}
    PartialFileName(const PartialFileName&) = delete;
    PartialFileName& operator=(const PartialFileName&) = delete;
    ~PartialFileName() {
        if (name_.empty()) return;
        ::DeleteFileW(name_.c_str());
        detail::partial_files().forget(name_);
    }
    void renamed() noexcept { detail::partial_files().forget(std::exchange(name_, {})); }

private:
    std::wstring name_;
};

}  // namespace

Expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                             std::span<const std::string_view> pieces) {
    // In the same directory, so that the move cannot cross volumes.
    std::wstring temp;
    auto created = detail::partial_files().create(
        [&path, &temp] { return create_beside(path, temp, 0, GENERIC_WRITE | DELETE); }, temp);
    if (!created) return runner::unexpected(created.error());
    PartialFileName remove_temp(temp);
    UniqueHandle file = std::move(created).value();
    if (auto written = write_all(file.get(), pieces); !written) return written;
    // On the disk before the name changes, so that a crash leaves the old
    // bytes or the new ones, never an empty file under the name.
    if (!::FlushFileBuffers(file.get())) return runner::unexpected(last_error());
    const std::wstring target = long_path(path);
    const auto renamed = rename_over(file.get(), target);
    if (auto closed = close(std::move(file)); !closed) return closed;
    if (!renamed) {
        if (!lacks_posix_rename(renamed.error())) return runner::unexpected(error_at(path, renamed.error()));
        // The classic move, which fails while anyone has the old file open.
        if (!::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return runner::unexpected(error_at(path, last_error()));
        }
    }
    remove_temp.renamed();
    return {};
}

Expected<void, std::error_code> check_replaceable(const std::filesystem::path& path) {
    // The first step of replace_file, undone at once by the system.
    std::wstring temp;
    auto created = create_beside(path, temp, FILE_FLAG_DELETE_ON_CLOSE);
    if (!created) return runner::unexpected(created.error());
    created->reset();
    // Its last step, a move, fails over a directory.
    if (is_real_directory(attributes_of(path))) {
        return runner::unexpected(std::make_error_code(std::errc::is_a_directory));
    }
    return {};
}

void remove_partial_files_before_exit() noexcept { detail::partial_files().remove_all_and_close(); }

bool is_file_of_stream(const std::filesystem::path& path, std::FILE* stream) {
    const auto stream_handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
    if (stream_handle == INVALID_HANDLE_VALUE || ::GetFileType(stream_handle) != FILE_TYPE_DISK) return false;
    const UniqueHandle file(::CreateFileW(long_path(path).c_str(), 0,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    BY_HANDLE_FILE_INFORMATION of_path{};
    BY_HANDLE_FILE_INFORMATION of_stream{};
    return file && ::GetFileInformationByHandle(file.get(), &of_path) &&
           ::GetFileInformationByHandle(stream_handle, &of_stream) &&
           of_path.dwVolumeSerialNumber == of_stream.dwVolumeSerialNumber &&
           of_path.nFileIndexHigh == of_stream.nFileIndexHigh && of_path.nFileIndexLow == of_stream.nFileIndexLow;
}

Expected<void, std::error_code> touch_file(const std::filesystem::path& path) {
    const UniqueHandle file(::CreateFileW(long_path(path).c_str(), FILE_WRITE_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return runner::unexpected(error_at(path, last_error()));
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    if (!::SetFileTime(file.get(), nullptr, nullptr, &now)) return runner::unexpected(last_error());
    return {};
}

PathStamp stamp_of(const std::filesystem::path& path) noexcept {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    try {
        if (!::GetFileAttributesExW(long_path(path).c_str(), GetFileExInfoStandard, &data)) {
            return {};
        }
    } catch (...) {  // no memory for the wide path: nothing could be looked at
        return {};
    }
    PathStamp stamp;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) {
        stamp.kind = PathStamp::Kind::other;
        return stamp;
    }
    stamp.kind =
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathStamp::Kind::directory : PathStamp::Kind::file;
    stamp.modified = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32U) | data.ftLastWriteTime.dwLowDateTime);
    stamp.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32U) | data.nFileSizeLow;
    return stamp;
}

StreamLock::StreamLock(std::FILE* stream) : stream_(stream) { ::_lock_file(stream_); }

StreamLock::~StreamLock() { ::_unlock_file(stream_); }

}  // namespace runner::platform
