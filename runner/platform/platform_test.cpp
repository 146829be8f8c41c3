#include "runner/platform/platform.hpp"

#ifdef _WIN32
#include <windows.h>

#include <io.h>
#else
#include <pthread.h>
#endif

#include <cctype>
#include <cerrno>
#include <cfenv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runner/platform/file.hpp"
#include "runner/platform/paths.hpp"
#include "runner/platform/system.hpp"
#include "runner/platform/temp_dir.hpp"
#ifdef _WIN32
#include "runner/platform/utf16.hpp"
#endif

// Found by name in a backtrace, so it keeps a frame of its own.
namespace runner_platform_test {
[[gnu::noinline]] std::string backtrace_from_here() {
    std::string text = runner::platform::backtrace_text(0);
    asm volatile("" ::: "memory");
    return text;
}
}  // namespace runner_platform_test

namespace runner::platform {
namespace {

#ifndef _WIN32  // Linux keeps 15 bytes; Windows keeps the whole name (tested below)
std::string os_name_after_setting(const std::string& name) {
    std::string seen;
    std::thread([&] {
        ThreadNamer().name(name);
        char buffer[64] = {};
        ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
        seen = buffer;
    }).join();
    return seen;
}

TEST(ThreadName, OsKeepsFifteenBytesCutAtACharacterBoundary) {
    struct Case {
        std::string name;
        std::string kept;
    };
    const Case cases[] = {
        {"short", "short"},
        {"exactly_15_byte", "exactly_15_byte"},
        {"golden_list_psyches_empty", "golden_list_psy"},
        // "é" is two bytes, at 14 and 15: keeping byte 14 alone would split it.
        {"fourteen_bytes\xc3\xa9tail", "fourteen_bytes"},
        // A three-byte character ending exactly at byte 15 is kept whole.
        {"twelve_bytes\xe2\x82\xac_tail", "twelve_bytes\xe2\x82\xac"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(os_name_after_setting(c.name), c.kept) << c.name;
    }
}

// The kernel's own record of the name, as uname -n shows it.
TEST(HostName, IsTheKernelsNodeName) {
    std::ifstream node("/proc/sys/kernel/hostname");
    std::string expected;
    std::getline(node, expected);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(host_name(), expected);
}
#else
// The description the system keeps for the thread, read back; whole, in
// any script.
TEST(ThreadName, SystemKeepsTheWholeName) {
    using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    const auto get = reinterpret_cast<GetThreadDescriptionFunction>(
        reinterpret_cast<void (*)()>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (get == nullptr) GTEST_SKIP() << "this system keeps no thread descriptions";
    for (const std::string name : {"short", "golden_list_psyches_empty", "f\xc3\xbcnfzehn_\xe2\x82\xac_tail"}) {
        std::string seen;
        std::thread([&] {
            ThreadNamer().name(name);
            PWSTR description = nullptr;
            if (SUCCEEDED(get(::GetCurrentThread(), &description))) {
                seen = from_wide(description);
                ::LocalFree(description);
            }
        }).join();
        EXPECT_EQ(seen, name);
    }
}

// The NetBIOS name in COMPUTERNAME is the host name cut to 15 characters,
// in capitals.
TEST(HostName, IsTheComputersName) {
    const std::string name = host_name();
    ASSERT_FALSE(name.empty());
    const char* netbios = std::getenv("COMPUTERNAME");
    if (netbios == nullptr) GTEST_SKIP() << "COMPUTERNAME is not set";
    std::string upper = name.substr(0, 15);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(upper, netbios);
}
#endif

// A thread named through its namer holds the name, given from another
// thread where the system allows it; os_thread_name reads it back, cut to
// what the system keeps.
TEST(ThreadNamer, NamesTheThreadItWasMadeOn) {
    std::promise<const ThreadNamer*> made;
    std::promise<void> named;
    std::string seen;
    std::thread thread([&] {
        const ThreadNamer namer;
        if (!ThreadNamer::names_from_other_threads()) {
            namer.name("named_by_itself");
            named.set_value();
        }
        made.set_value(&namer);
        named.get_future().wait();
        seen = os_thread_name();
    });
    const ThreadNamer* namer = made.get_future().get();
    if (ThreadNamer::names_from_other_threads()) {
        namer->name("named_elsewhere_and_cut");
        named.set_value();
    }
    thread.join();
    if (ThreadNamer::names_from_other_threads()) {
        EXPECT_EQ(seen, on_windows() ? "named_elsewhere_and_cut" : "named_elsewhere");
    } else {
        EXPECT_EQ(seen, "named_by_itself");
    }
}

// Every processor the system has, in every processor group on Windows: at
// least those that the standard library counts.
TEST(ProcessorCount, CountsAtLeastWhatTheStandardLibrarySees) {
    EXPECT_GE(processor_count(), 1u);
    EXPECT_GE(processor_count(), std::thread::hardware_concurrency());
}

// What a piece of work changed on its thread is undone before the next:
// the rounding mode of the floating-point environment, and errno.
TEST(ThreadStart, RestoresTheFloatingPointEnvironmentAndErrno) {
    std::thread([] {
        const int rounding = std::fegetround();
        const ThreadStart start;
        ASSERT_EQ(std::fesetround(rounding == FE_UPWARD ? FE_DOWNWARD : FE_UPWARD), 0);
        errno = EDOM;
        start.restore();
        EXPECT_EQ(std::fegetround(), rounding);
        EXPECT_EQ(errno, 0);
    }).join();
}

TEST(ThreadId, DiffersBetweenThreadsAndStaysWithinOne) {
    const std::uint64_t mine = os_thread_id();
    std::uint64_t other = 0;
    std::thread([&] { other = os_thread_id(); }).join();
    EXPECT_EQ(os_thread_id(), mine);
    EXPECT_NE(other, mine);
    EXPECT_NE(other, 0u);
}

TEST(IsTerminal, AnswersNoWithoutTouchingErrno) {
    auto dir = TempDir::create("platform-test-");
    ASSERT_TRUE(dir.has_value());
    const UniqueFile file(open_write_stream(dir->path() / "file"));
    ASSERT_TRUE(file);
#ifdef _WIN32
    const int fd = ::_fileno(file.get());
#else
    const int fd = ::fileno(file.get());
#endif
    errno = EDOM;
    EXPECT_FALSE(is_terminal(-1));
    EXPECT_FALSE(is_terminal(1000));  // not open
    EXPECT_FALSE(is_terminal(fd));
    EXPECT_EQ(errno, EDOM);
}

// A complete line reaches the file as it ends, before any flush or close;
// so does a line's start where the stream has no line buffering (Windows).
TEST(BufferByLine, PassesEachLineOnAtOnce) {
    auto dir = TempDir::create("platform-test-");
    ASSERT_TRUE(dir.has_value());
    const auto path = dir->path() / "lines";
    UniqueFile file(open_write_stream(path));
    ASSERT_TRUE(file);
    buffer_by_line(file.get());
    std::fputs("first line\n", file.get());
    EXPECT_EQ(read_file(path).value(), "first line\n");
    std::fputs("second\nthird", file.get());
#ifdef _WIN32
    EXPECT_EQ(read_file(path).value(), "first line\nsecond\nthird");
#else
    EXPECT_EQ(read_file(path).value(), "first line\nsecond\n");
#endif
    ASSERT_EQ(std::fclose(file.release()), 0);
    EXPECT_EQ(read_file(path).value(), "first line\nsecond\nthird");
}

TEST(ExceptionTypeName, IsReadableInsideAHandler) {
    try {
        throw std::vector<int>{};
    } catch (...) {
#if defined(_LIBCPP_VERSION)
        EXPECT_EQ(current_exception_type_name(), "std::__1::vector<int, std::__1::allocator<int>>");
#else
        EXPECT_EQ(current_exception_type_name(), "std::vector<int, std::allocator<int> >");
#endif
    }
    try {
        throw 42;
    } catch (...) {
        EXPECT_EQ(current_exception_type_name(), "int");
    }
    EXPECT_EQ(current_exception_type_name(), "<unknown>");
}

namespace {
// Internal linkage: only the debug information can name it.
[[gnu::noinline]] std::string internal_caller() {
    std::string text = runner_platform_test::backtrace_from_here();
    asm volatile("" ::: "memory");
    return text;
}
}  // namespace

#ifdef _WIN32
TEST(Backtrace, SaysThatItIsNotAvailable) {
    EXPECT_EQ(internal_caller(), "backtraces are not available on Windows\n");
    EXPECT_FALSE(backtraces_read_debug_information());
}
#else
TEST(Backtrace, NumbersFramesFromTheCaller) {
    const std::string text = internal_caller();
    EXPECT_EQ(text.rfind("   0: runner_platform_test::backtrace_from_here", 0), 0u) << text;
    if (backtraces_read_debug_information()) {
        EXPECT_NE(text.find("\n             at "), std::string::npos) << text;
        EXPECT_NE(text.find("platform_test.cpp:"), std::string::npos) << text;
        EXPECT_NE(text.find("\n   1: internal_caller\n"), std::string::npos) << text;
    } else {
        // Exported names only: the internal caller is its address.
        EXPECT_EQ(text.find("\n             at "), std::string::npos) << text;
        EXPECT_TRUE(std::regex_search(text, std::regex("\n   1: 0x[0-9a-f]+\n"))) << text;
    }
    EXPECT_TRUE(text.ends_with("\n"));
}
#endif

TEST(QuickExit, FlushesBufferedOutputFirst) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static char buffer[256];
            std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
            std::fputs("pending words", stderr);
            quick_exit(7);
        },
        testing::ExitedWithCode(7), "pending words");
}

}  // namespace
}  // namespace runner::platform
