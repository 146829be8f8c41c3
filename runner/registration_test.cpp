#include "runner/registration.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace runner {
namespace {

constexpr std::size_t quiet_case_line = __LINE__ + 1;
RUNNER_CASE(quiet_case) {}

RUNNER_CASE(failing_case) { return std::optional<std::string>("no fixture"); }

constexpr TestRecord quiet = RUNNER_RECORD(quiet_case);

TEST(Registration, RecordsWhereTheNameStands) {
    EXPECT_EQ(quiet.name, "quiet_case");
    // The build maps the project root away, so the path is relative to it.
    EXPECT_EQ(quiet.source_path, "runner/registration_test.cpp");
    EXPECT_EQ(quiet.start_line, quiet_case_line);
    EXPECT_EQ(quiet.end_line, quiet_case_line);
    EXPECT_EQ(quiet.start_col, 13u);
    EXPECT_EQ(quiet.end_col, 13u + 10u);
    EXPECT_EQ(quiet.kind, TestKind::Integration);
    EXPECT_FALSE(quiet.ignore);
    EXPECT_EQ(quiet.should_panic, ShouldPanic::None);
}

TEST(Registration, AdaptorsPassOnWhatTheCaseReturns) {
    EXPECT_EQ(quiet.function(), std::nullopt);
    EXPECT_EQ(RUNNER_RECORD(failing_case).function(), std::optional<std::string>("no fixture"));
}

TEST(Registration, ModifiersMarkTheRecord) {
    constexpr TestRecord skipped = ignored(quiet, "needs a network");
    EXPECT_TRUE(skipped.ignore);
    EXPECT_EQ(skipped.ignore_message, "needs a network");
    EXPECT_EQ(ignored(quiet).ignore_message, std::nullopt);

    EXPECT_EQ(should_panic(quiet).should_panic, ShouldPanic::Any);
    constexpr TestRecord with_text = should_panic(quiet, "out of range");
    EXPECT_EQ(with_text.should_panic, ShouldPanic::WithText);
    EXPECT_EQ(with_text.expected_panic_text, "out of range");
}

constexpr auto records = test_records(RUNNER_RECORD(failing_case), RUNNER_RECORD(quiet_case));

TEST(Registration, RegistryPointsAtEveryRecordInOrder) {
    const auto& registry = registry_of<records>;
    ASSERT_EQ(registry.size(), 2u);
    EXPECT_EQ(registry[0], &records[0]);
    EXPECT_EQ(registry[1], &records[1]);
    EXPECT_EQ(registry[0]->name, "failing_case");
}

// Names that differ only past a byte above 0x7F order as unsigned bytes.
static_assert(test_records(case_record("a\x7F", {}, nullptr), case_record("a\x80", {}, nullptr)).size() == 2);

}  // namespace
}  // namespace runner
