// A misbehaving kivo for the Windows end-to-end checks (e2e/windows/check.py).
// FAKE_KIVO_MODE says how it misbehaves:
//   exit:N   exits with code N at once
//   crash    dies of an access violation
//   hang     never exits
//   holder   starts a hanging copy of itself that inherits its output, and exits
//   tree     starts a hanging copy of itself, and hangs too
//   print    writes its mode to standard output as well, and exits 0
//   flaky    exits 7 on its first run and 0 on every later one: the first
//            creates the file FAKE_KIVO_MARK, the later ones find it there
// Its output names the mode, so that a report shows which program ran.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::wstring mode() {
    wchar_t value[64] = {};
    const DWORD length = GetEnvironmentVariableW(L"FAKE_KIVO_MODE", value, 64);
    return length > 0 && length < 64 ? std::wstring(value, length) : std::wstring();
}

// A copy of this program in `child_mode`, inheriting standard output and error.
bool start_copy(const wchar_t* child_mode) {
    wchar_t self[MAX_PATH] = {};
    if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return false;
    SetEnvironmentVariableW(L"FAKE_KIVO_MODE", child_mode);
    std::wstring line = L"\"" + std::wstring(self) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION started{};
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started) == 0) {
        return false;
    }
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return true;
}

}  // namespace

int main() {
    const std::wstring how = mode();
    std::fprintf(stderr, "fake kivo: %ls\n", how.c_str());
    std::fflush(stderr);
    if (how.rfind(L"exit:", 0) == 0) {
        return static_cast<int>(std::wcstol(how.c_str() + 5, nullptr, 10));
    }
    if (how == L"print") {
        std::printf("fake kivo: print\n");
        return 0;
    }
    if (how == L"flaky") {
        wchar_t mark[MAX_PATH] = {};
        const DWORD length = GetEnvironmentVariableW(L"FAKE_KIVO_MARK", mark, MAX_PATH);
        if (length == 0 || length >= MAX_PATH) return 3;
        const HANDLE file = CreateFileW(mark, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_EXISTS ? 0 : 3;
        CloseHandle(file);
        return 7;
    }
    if (how == L"crash") {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
        return 0;
    }
    if (how == L"holder") {
        return start_copy(L"hang") ? 0 : 3;
    }
    if (how == L"tree" && !start_copy(L"hang")) {
        return 3;
    }
    if (how == L"hang" || how == L"tree") {
        Sleep(INFINITE);
    }
    return 2;
}
