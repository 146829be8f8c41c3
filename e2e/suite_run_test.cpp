// The harness's clean environment: whatever the parent has of the runner's
// settings, the build engine's variables, the terminal's description or the
// live suite's tool and homes, a suite run sees only what its test sets.

#include "e2e/suite_run.hpp"

#include <gtest/gtest.h>

#include <string>

#include "runner/testing/env_guard.hpp"
#include "runner/testing/mask.hpp"
#include "runner/testing/scratch_dir.hpp"

namespace {

using runner::test_support::EnvGuard;
using runner::test_support::ScratchDir;

TEST(SuiteRun, ARunSeesNoneOfTheParentsSettings) {
    const ScratchDir scratch("suite_run_test.");
    // One value that spoils every variable: no number, a flag that is on,
    // a path below a directory that does not exist, a terminal no one has.
    const std::string hostile = (scratch.path() / "missing" / "hostile").native();
    const auto run_case = [&](const e2e::Env& env) {
        e2e::SuiteRun run = e2e::run_suite({.program = LIVE_TESTS,
                                            .args = {"--exact", "golden_list_empty", "--test-threads", "1"},
                                            .home = scratch.path(),
                                            .env = env,
                                            .working_dir = scratch.path()});
        run.out = runner::test_support::mask_console_times(run.out);
        return run;
    };

    e2e::Env every_one;
    for (const std::string_view name : e2e::cleared_variables()) every_one.emplace_back(name, hostile);
    // Given by the test, the values do spoil the run.
    const e2e::SuiteRun spoiled = run_case(every_one);
    EXPECT_NE(spoiled.exit_code, 0) << spoiled.out << spoiled.err;

    e2e::SuiteRun clean;
    {
        EnvGuard parent;
        for (const std::string_view name : e2e::cleared_variables()) parent.set(std::string(name), std::nullopt);
        clean = run_case({});
    }
    EXPECT_EQ(clean.exit_code, 0) << clean.out << clean.err;
    EXPECT_NE(clean.out.find("test golden_list_empty ... ok\n"), std::string::npos) << clean.out;
    EXPECT_EQ(clean.err, "");

    for (const std::string_view name : e2e::cleared_variables()) {
        SCOPED_TRACE(name);
        EnvGuard parent;
        parent.set(std::string(name), hostile);
        const e2e::SuiteRun run_in_hostile_parent = run_case({});
        EXPECT_EQ(run_in_hostile_parent.exit_code, clean.exit_code);
        EXPECT_EQ(run_in_hostile_parent.out, clean.out);
        EXPECT_EQ(run_in_hostile_parent.err, clean.err);
    }
}

}  // namespace
