#pragma once

// What the Windows sources of files, temporary directories and tree copies
// share: the last error as an error_code, and paths
// in the form the wide calls take beyond MAX_PATH. Windows only.

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include "runner/platform/unique_handle.hpp"

namespace runner::platform::windows_files {

using platform::UniqueHandle;

// Owns one search of FindFirstFileExW. Move-only.
class UniqueFind {
public:
    explicit UniqueFind(HANDLE handle) noexcept : handle_(handle) {}
    UniqueFind(UniqueFind&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
    UniqueFind& operator=(UniqueFind&&) = delete;
    UniqueFind(const UniqueFind&) = delete;
    UniqueFind& operator=(const UniqueFind&) = delete;
    ~UniqueFind() {
        if (valid()) ::FindClose(handle_);
    }

    HANDLE get() const noexcept { return handle_; }
    bool valid() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

// Starts listing the directory `dir` (a long_path), its first entry in
// `data`; the search is invalid when the directory cannot be read.
inline UniqueFind find_first(const std::wstring& dir, WIN32_FIND_DATAW& data) {
    return UniqueFind(::FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                         FIND_FIRST_EX_LARGE_FETCH));
}

inline bool is_dot_or_dot_dot(const wchar_t* name) {
    return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

// GetLastError() as an error_code; a failure never reads as success, so a
// missing code becomes ERROR_GEN_FAILURE.
inline std::error_code last_error() {
    const DWORD code = ::GetLastError();
    return {code != 0 ? static_cast<int>(code) : static_cast<int>(ERROR_GEN_FAILURE), std::system_category()};
}

// `path` absolute, with backslashes and no "." or "..", prefixed with
// \\?\ (\\?\UNC\ for a share) so that the wide calls take it at any length,
// past MAX_PATH. An empty path stays empty; one already prefixed stays as
// it is.
inline std::wstring long_path(const std::filesystem::path& path) {
    if (path.empty()) return {};
    std::wstring text = path.native();
    if (text.starts_with(L"\\\\?\\")) return text;
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) return text;
    text = absolute.lexically_normal().make_preferred().native();
    if (text.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + text.substr(2);
    return L"\\\\?\\" + text;
}

// `count` random letters and digits, for names nobody can guess: the
// system's random source (RtlGenRandom) by way of std::random_device. Not
// for a hot path.
inline std::wstring random_name_part(std::size_t count) {
    static constexpr wchar_t alphabet[] = L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device source;
    std::uniform_int_distribution<std::size_t> pick(0, std::size(alphabet) - 2);
    std::wstring part(count, L'0');
    for (wchar_t& c : part) c = alphabet[pick(source)];
    return part;
}

// The attributes of `path` itself, never of what a link leads to;
// INVALID_FILE_ATTRIBUTES when it cannot be read.
inline DWORD attributes_of(const std::filesystem::path& path) { return ::GetFileAttributesW(long_path(path).c_str()); }

inline bool is_real_directory(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

}  // namespace runner::platform::windows_files
