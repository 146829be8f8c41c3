/*
 * Plants symbolic links and junctions through the Win32 API and confirms each by reading the
 * attributes of the new entry. A symbolic link takes one call, repeated without the unprivileged
 * flag if that is refused as an invalid parameter. A junction starts as an empty directory, which
 * then receives mount-point reparse data assembled in a byte buffer; if that fails, the directory
 * is removed again.
 */
#include <windows.h>
#include <winioctl.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "kivo/testing/links.hpp"

namespace kivo::test {

namespace {

namespace fs = std::filesystem;

// Has to be called straight after the failing function, because a later Win32 call may replace the
// thread's last error.
std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

// Whether `path` is itself a reparse point (a link or a junction).
bool is_reparse_point(const fs::path& path) {
    // The attributes are those of the link itself, so a link to a missing target still counts.
    // INVALID_FILE_ATTRIBUTES has every bit set and would pass the flag test if it were not
    // excluded first.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Owns one handle and closes it at the end of the scope; a copy would close it twice. The value
// skipped is INVALID_HANDLE_VALUE, which CreateFileW returns on failure instead of null.
class HandleCloser {
public:
    explicit HandleCloser(HANDLE handle) noexcept : handle_(handle) {}
    HandleCloser(const HandleCloser&) = delete;
    HandleCloser& operator=(const HandleCloser&) = delete;
    ~HandleCloser() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
    }
    HANDLE get() const noexcept { return handle_; }

private:
    HANDLE handle_;
};

// The data must not lie inside the buffer, whose storage resize may move.
void append_bytes(std::vector<std::byte>& buffer, const void* data, std::size_t size) {
    const std::size_t at = buffer.size();
    buffer.resize(at + size);
    std::memcpy(buffer.data() + at, data, size);
}

void append_word(std::vector<std::byte>& buffer, std::size_t value) {
    const auto word = static_cast<WORD>(value);
    append_bytes(buffer, &word, sizeof word);
}

}  // namespace

runner::Expected<void, std::error_code> plant_symlink(const fs::path& target, const fs::path& link, bool directory) {
    // Without privileges, developer mode allows links to whoever asks so.
    constexpr DWORD allow_unprivileged = 0x2;
    const DWORD kind = directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
    if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), kind | allow_unprivileged)) {
        // Systems older than the flag refuse it.
        if (GetLastError() != ERROR_INVALID_PARAMETER || !CreateSymbolicLinkW(link.c_str(), target.c_str(), kind)) {
            return runner::unexpected(last_error());
        }
    }
    if (!is_reparse_point(link)) {
        return runner::unexpected(std::make_error_code(std::errc::function_not_supported));
    }
    return {};
}

runner::Expected<void, std::error_code> plant_junction(const fs::path& target, const fs::path& link) {
    if (!CreateDirectoryW(link.c_str(), nullptr)) {
        return runner::unexpected(last_error());
    }
    // The lambda ends the handle's life before the clean-up below: while the directory is open
    // without sharing, RemoveDirectoryW would fail.
    const auto planted = [&]() -> runner::Expected<void, std::error_code> {
        // Opening a directory needs FILE_FLAG_BACKUP_SEMANTICS; FILE_FLAG_OPEN_REPARSE_POINT opens
        // the entry itself instead of following it.
        const HandleCloser directory(CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (directory.get() == INVALID_HANDLE_VALUE) {
            return runner::unexpected(last_error());
        }
        // A mount point's reparse data: the target as the kernel names it
        // ("\??\C:\..."), then as it is shown, each with its terminator.
        const std::wstring substitute = L"\\??\\" + fs::absolute(target).wstring();
        const std::wstring shown = fs::absolute(target).wstring();
        // Lengths leave out the terminators, though the names buffer holds them. For C:\t the
        // shown name has 4 characters, 8 bytes, and the substitute 8 characters, 16 bytes; the
        // shown name then starts at offset 18, the names take 18 + 10 = 28 bytes, and the length
        // after the header is 8 + 28 = 36.
        const std::size_t substitute_bytes = substitute.size() * sizeof(wchar_t);
        const std::size_t shown_bytes = shown.size() * sizeof(wchar_t);
        std::vector<std::byte> names;
        append_bytes(names, substitute.c_str(), substitute_bytes + sizeof(wchar_t));
        append_bytes(names, shown.c_str(), shown_bytes + sizeof(wchar_t));
        std::vector<std::byte> data;
        const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
        append_bytes(data, &tag, sizeof tag);
        append_word(data, 4 * sizeof(WORD) + names.size());  // what follows the header
        append_word(data, 0);                                 // reserved
        append_word(data, 0);                                 // substitute name: offset, length
        append_word(data, substitute_bytes);
        append_word(data, substitute_bytes + sizeof(wchar_t));  // shown name: offset, length
        append_word(data, shown_bytes);
        append_bytes(data, names.data(), names.size());
        DWORD returned = 0;
        if (!DeviceIoControl(directory.get(), FSCTL_SET_REPARSE_POINT, data.data(), static_cast<DWORD>(data.size()),
                             nullptr, 0, &returned, nullptr)) {
            // The error is read before the destructor of directory calls CloseHandle, which could
            // replace it.
            return runner::unexpected(last_error());
        }
        return {};
    }();
    if (!planted || !is_reparse_point(link)) {
        // Reached only after CreateDirectoryW succeeded, so the directory removed is the one made
        // here.
        RemoveDirectoryW(link.c_str());
        if (!planted) return planted;
        return runner::unexpected(std::make_error_code(std::errc::function_not_supported));
    }
    return {};
}

}  // namespace kivo::test
