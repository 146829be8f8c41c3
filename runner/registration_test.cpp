#include "runner/registration.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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

// Registered out of order, on purpose: test_records sorts them.
constexpr auto records = test_records(RUNNER_RECORD(quiet_case), RUNNER_RECORD(failing_case));

TEST(Registration, RegistryPointsAtEveryRecordInNameOrder) {
    const auto& registry = registry_of<records>;
    ASSERT_EQ(registry.size(), 2u);
    EXPECT_EQ(registry[0], &records[0]);
    EXPECT_EQ(registry[1], &records[1]);
    EXPECT_EQ(registry[0]->name, "failing_case");
    EXPECT_EQ(registry[1]->name, "quiet_case");
    // A record keeps everything it was given on its way to its place.
    EXPECT_EQ(registry[1]->start_line, quiet_case_line);
    EXPECT_EQ(registry[0]->function(), std::optional<std::string>("no fixture"));
}

// The names of test_records' result, in its order.
template <std::size_t Size>
constexpr std::array<std::string_view, Size> names_of(const std::array<TestRecord, Size>& listed) {
    std::array<std::string_view, Size> names;
    for (std::size_t i = 0; i < Size; ++i) names[i] = listed[i].name;
    return names;
}

template <typename... Names>
consteval auto sorted_names(Names... names) {
    return names_of(test_records(case_record(names, {}, nullptr)...));
}

using Names3 = std::array<std::string_view, 3>;

// Every order of three names comes out the same.
static_assert(sorted_names("b", "c", "a") == Names3{"a", "b", "c"});
static_assert(sorted_names("c", "b", "a") == Names3{"a", "b", "c"});
static_assert(sorted_names("a", "c", "b") == Names3{"a", "b", "c"});
// Byte order: a prefix first, upper case before lower case and '_', bytes
// above 0x7F after every ASCII byte.
static_assert(sorted_names("ab", "a", "a_") == Names3{"a", "a_", "ab"});
static_assert(sorted_names("golden_x", "fork", "Golden") == Names3{"Golden", "fork", "golden_x"});
static_assert(sorted_names("a\x80", "a\xFF", "a\x7F") == Names3{"a\x7F", "a\x80", "a\xFF"});
// No records, and one.
static_assert(test_records().empty());
static_assert(sorted_names("only") == std::array<std::string_view, 1>{"only"});

}  // namespace
}  // namespace runner
