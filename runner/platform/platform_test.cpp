#include "runner/platform/platform.hpp"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

std::string os_name_after_setting(const std::string& name) {
    std::string seen;
    std::thread([&] {
        set_os_thread_name(name);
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

TEST(ThreadId, DiffersBetweenThreadsAndStaysWithinOne) {
    const std::uint64_t mine = os_thread_id();
    std::uint64_t other = 0;
    std::thread([&] { other = os_thread_id(); }).join();
    EXPECT_EQ(os_thread_id(), mine);
    EXPECT_NE(other, mine);
    EXPECT_NE(other, 0u);
}

TEST(IsTerminal, AnswersNoWithoutTouchingErrno) {
    errno = EDOM;
    EXPECT_FALSE(is_terminal(-1));
    EXPECT_EQ(errno, EDOM);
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
