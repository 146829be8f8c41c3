// A child for the process tests on Windows: does what its arguments say, in
// order, and writes what it finds to standard output with no translation.
//
//   args             every argument, argv[0] first, as "arg:" and its UTF-8
//                    bytes in hex, one per line; the arguments after it are
//                    only printed
//   print TEXT       TEXT and a newline
//   env NAME         every entry of the environment block whose name is NAME
//                    in any case, as it is there, one per line
//   cwd              the current directory
//   out N / err N    N bytes of byte_at(i) to standard output / error
//   stdin            reads standard input to its end: "stdin LENGTH FNV1A"
//   sleep MS         sleeps
//   pidfile PATH     where `spawn` also writes the pid of what it starts
//   spawn ACTIONS -- starts this program with ACTIONS, inheriting the three
//                    standard handles, and prints "spawned PID"
//   event NAME       makes the named event NAME, held until the exit
//   signal NAME      sets the named event NAME
//   await NAME       waits until the named event NAME is set
//   touch PATH       creates the file PATH
//   crash            writes through a null pointer
//   exit CODE        exits with the signed 32-bit CODE

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string utf8(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size, nullptr,
                          nullptr);
    return result;
}

void write_all(DWORD stream, std::string_view bytes) {
    const HANDLE handle = ::GetStdHandle(stream);
    while (!bytes.empty()) {
        DWORD written = 0;
        const auto size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 16));
        if (!::WriteFile(handle, bytes.data(), size, &written, nullptr)) {
            ::ExitProcess(90);
        }
        bytes.remove_prefix(written);
    }
}

void print(std::string_view line) {
    std::string text(line);
    text += '\n';
    write_all(STD_OUTPUT_HANDLE, text);
}

// The bytes `out` and `err` write; the tests make the same.
unsigned char byte_at(std::size_t i) { return static_cast<unsigned char>(i * 7 % 251); }

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

std::wstring_view entry_name(std::wstring_view entry) { return entry.substr(0, entry.find(L'=', 1)); }

void print_environment_entries(std::wstring_view name) {
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* entry = block; *entry != L'\0';) {
        const std::wstring_view text(entry);
        const std::wstring_view found = entry_name(text);
        if (::CompareStringOrdinal(found.data(), static_cast<int>(found.size()), name.data(),
                                   static_cast<int>(name.size()), TRUE) == CSTR_EQUAL) {
            print(utf8(text));
        }
        entry += text.size() + 1;
    }
    ::FreeEnvironmentStringsW(block);
}

void read_input() {
    const HANDLE handle = ::GetStdHandle(STD_INPUT_HANDLE);
    std::uint64_t length = 0;
    std::uint64_t hash = 14695981039346656037ull;
    std::vector<unsigned char> buffer(1 << 16);
    DWORD got = 0;
    while (::ReadFile(handle, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) && got > 0) {
        for (DWORD i = 0; i < got; ++i) {
            hash = (hash ^ buffer[i]) * 1099511628211ull;
        }
        length += got;
    }
    print("stdin " + std::to_string(length) + " " + std::to_string(hash));
}

std::wstring in_quotes(std::wstring_view word) { return L"\"" + std::wstring(word) + L"\""; }

// Starts this program with `actions` (plain words, none needing escapes).
DWORD spawn(const std::vector<std::wstring_view>& actions) {
    std::wstring self(MAX_PATH, L'\0');
    self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    std::wstring line = in_quotes(self);
    for (const auto action : actions) {
        line += L' ';
        line += action;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
        ::ExitProcess(91);
    }
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return info.dwProcessId;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::wstring_view> words(argv + 1, argv + argc);
    std::wstring pid_file;
    for (std::size_t at = 0; at < words.size(); ++at) {
        const std::wstring_view word = words[at];
        const auto next = [&]() -> std::wstring_view { return at + 1 < words.size() ? words[++at] : L""; };
        const auto number = [&] { return std::wcstoll(std::wstring(next()).c_str(), nullptr, 10); };
        if (word == L"args") {
            for (int i = 0; i < argc; ++i) {
                print("arg:" + hex(utf8(argv[i])));
            }
            break;
        } else if (word == L"print") {
            print(utf8(next()));
        } else if (word == L"env") {
            print_environment_entries(next());
        } else if (word == L"cwd") {
            std::wstring dir(MAX_PATH * 4, L'\0');
            dir.resize(::GetCurrentDirectoryW(static_cast<DWORD>(dir.size()), dir.data()));
            print(utf8(dir));
        } else if (word == L"out" || word == L"err") {
            const auto size = static_cast<std::size_t>(number());
            std::string bytes(size, '\0');
            for (std::size_t i = 0; i < size; ++i) {
                bytes[i] = static_cast<char>(byte_at(i));
            }
            write_all(word == L"out" ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE, bytes);
        } else if (word == L"stdin") {
            read_input();
        } else if (word == L"sleep") {
            ::Sleep(static_cast<DWORD>(number()));
        } else if (word == L"pidfile") {
            pid_file = next();
        } else if (word == L"spawn") {
            std::vector<std::wstring_view> actions;
            while (at + 1 < words.size() && words[at + 1] != L"--") {
                actions.push_back(words[++at]);
            }
            ++at;
            const DWORD pid = spawn(actions);
            if (!pid_file.empty()) {
                std::ofstream(std::filesystem::path(pid_file)) << pid;
            }
            print("spawned " + std::to_string(pid));
        } else if (word == L"event" || word == L"signal" || word == L"await") {
            const std::wstring name(next());
            // Held until the exit, so that the event outlives this step.
            const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, name.c_str());
            if (event == nullptr) {
                ::ExitProcess(92);
            }
            if (word == L"signal") {
                ::SetEvent(event);
            } else if (word == L"await") {
                ::WaitForSingleObject(event, INFINITE);
            }
        } else if (word == L"touch") {
            std::ofstream(std::filesystem::path(next())) << "";
        } else if (word == L"crash") {
            // Ends the process with the exception's code, as Windows does
            // for an unhandled one, without a report: Wine would start its
            // debugger, which writes to the standard streams this process
            // inherited.
            ::SetUnhandledExceptionFilter([](EXCEPTION_POINTERS*) -> LONG { return EXCEPTION_EXECUTE_HANDLER; });
            // Through a volatile, so that the compiler cannot see the null.
            volatile std::uintptr_t address = 0;
            *reinterpret_cast<volatile int*>(address) = 1;
        } else if (word == L"exit") {
            ::ExitProcess(static_cast<UINT>(static_cast<std::int32_t>(number())));
        } else {
            print("unknown action " + utf8(word));
            return 99;
        }
    }
    return 0;
}
