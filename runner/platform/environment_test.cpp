#include "runner/platform/environment.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "runner/testing/env_guard.hpp"

#ifdef _WIN32
#include <stdlib.h>  // __argc, __argv
#include <windows.h>
#endif

namespace runner::platform {
namespace {

TEST(EnvironmentVariable, TellsUnsetFromEmptyAndKeepsTheValue) {
    test_support::EnvGuard env;
    env.set("KIVO_ENVIRONMENT_TEST", "caf\xc3\xa9 \xe2\x82\xac");
    EXPECT_EQ(environment_variable("KIVO_ENVIRONMENT_TEST"), "caf\xc3\xa9 \xe2\x82\xac");
    env.set("KIVO_ENVIRONMENT_TEST", std::nullopt);
    EXPECT_EQ(environment_variable("KIVO_ENVIRONMENT_TEST"), std::nullopt);
    EXPECT_EQ(environment_variable(""), std::nullopt);
}

#ifdef _WIN32
// Windows keeps values in UTF-16: a long one comes whole, an empty one is
// set, and one with a lone surrogate comes out ill-formed, which is what
// "not Unicode" means to the callers.
TEST(EnvironmentVariable, ReadsWindowsValuesAsUtf16) {
    const wchar_t* name = L"KIVO_ENVIRONMENT_TEST_W";
    const std::wstring long_value(5000, L'\u00e9');
    ASSERT_TRUE(SetEnvironmentVariableW(name, long_value.c_str()));
    const auto long_read = environment_variable("KIVO_ENVIRONMENT_TEST_W");
    ASSERT_TRUE(long_read.has_value());
    EXPECT_EQ(long_read->size(), 10000u);
    EXPECT_TRUE(long_read->starts_with("\xc3\xa9\xc3\xa9"));

    ASSERT_TRUE(SetEnvironmentVariableW(name, L""));
    EXPECT_EQ(environment_variable("KIVO_ENVIRONMENT_TEST_W"), "");

    const wchar_t lone[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
    ASSERT_TRUE(SetEnvironmentVariableW(name, lone));
    EXPECT_EQ(environment_variable("KIVO_ENVIRONMENT_TEST_W"),
              "a\xed\xa0\x80"
              "b");

    ASSERT_TRUE(SetEnvironmentVariableW(name, nullptr));
    EXPECT_EQ(environment_variable("KIVO_ENVIRONMENT_TEST_W"), std::nullopt);
}

// main's own argv comes from the UTF-16 command line, split as the C
// runtime splits it; any other is taken as the UTF-8 it is.
TEST(CommandLineArguments, ComeFromTheUtf16CommandLineForMainsOwn) {
    // main may get a copy of the C runtime's array, as MinGW's does.
    const std::vector<const char*> copy(__argv, __argv + __argc);
    const auto args = command_line_arguments(__argc, copy.data());
    ASSERT_FALSE(args.empty());
    EXPECT_NE(args.front().find("platform_tests"), std::string::npos) << args.front();
    const char* given[] = {"prog", "caf\xc3\xa9", nullptr};
    EXPECT_EQ(command_line_arguments(2, given), (std::vector<std::string>{"prog", "caf\xc3\xa9"}));
}
#else
TEST(CommandLineArguments, AreArgvOnPosix) {
    const char* argv[] = {"prog", "caf\xc3\xa9", "\xff", nullptr};
    EXPECT_EQ(command_line_arguments(3, argv), (std::vector<std::string>{"prog", "caf\xc3\xa9", "\xff"}));
}
#endif

}  // namespace
}  // namespace runner::platform
