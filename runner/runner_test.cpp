#include "runner/runner.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <variant>

#include "runner/platform/file.hpp"
#include "runner/platform/temp_dir.hpp"
#include "runner/registration.hpp"

namespace runner {
namespace {

RUNNER_CASE(alpha) {}
RUNNER_CASE(beta) {}

constexpr auto records = test_records(RUNNER_RECORD(alpha), RUNNER_RECORD(beta));

// The entry reads the command line it is handed, not the one the process
// was started with: the death-test child runs with gtest's own arguments.
TEST(TestMain, ReadsTheArgumentsItIsGiven) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* const argv[] = {"suite", "--no-such-option", nullptr};
    EXPECT_EXIT(test_main(registry_of<records>, 2, argv), testing::ExitedWithCode(101),
                "^error: Unrecognized option: 'no-such-option'\n$");
}

// Forked without a new exec, the child shares the parent's temporary
// directory, and its process command line is this test program's.
TEST(TestMain, HonoursTheFiltersItIsGiven) {
    GTEST_FLAG_SET(death_test_style, "fast");
    auto created = platform::TempDir::create("runner-test-");
    ASSERT_TRUE(created.has_value()) << created.error().message();
    const auto& dir = created.value();
    const std::string log = (dir.path() / "list.log").native();
    const char* const argv[] = {"suite", "--list", "--logfile", log.c_str(), "beta", nullptr};
    EXPECT_EXIT(
        {
            test_main(registry_of<records>, 5, argv);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    const auto written = platform::read_file(log);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(*written, "test beta\n");
}

}  // namespace
}  // namespace runner
