#include "runner/runner.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "runner/platform/environment.hpp"
#include "runner/platform/file.hpp"
#include "runner/platform/paths.hpp"
#include "runner/platform/temp_dir.hpp"
#include "runner/registration.hpp"
#include "runner/testing/env_guard.hpp"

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

// The child finds the log's path in the environment: a forked child (POSIX,
// "fast") shares its parent's memory, and a re-executed one (Windows, where
// every death-test child is one) runs this test again from its start and
// inherits the variable its parent set. Either way the process command line
// is this test program's, not the one handed to the entry.
TEST(TestMain, HonoursTheFiltersItIsGiven) {
    GTEST_FLAG_SET(death_test_style, "fast");
    constexpr const char* log_variable = "RUNNER_TEST_LIST_LOG";
    std::optional<platform::TempDir> dir;
    test_support::EnvGuard env;
    std::string log;
    if (const auto inherited = platform::environment_variable(log_variable)) {
        log = *inherited;
    } else {
        auto created = platform::TempDir::create("runner-test-");
        ASSERT_TRUE(created.has_value()) << created.error().message();
        dir.emplace(std::move(created).value());
        log = platform::path_text(dir->path() / "list.log");
        env.set(log_variable, log);
    }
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
