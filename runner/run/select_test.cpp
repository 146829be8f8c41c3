/*
 * Checks select_tests, unmatched_filters and shuffle_tests against a small registry held in
 * memory, without running any test function. Most tests are tables: each case starts from fresh
 * RunOptions, changes a few fields, and compares the resulting names with a literal expectation.
 * Expected lists are mostly written as positions in live_names, so that table's contents and its
 * sorted order are part of many expectations. A second registry carries ignore and should-panic
 * marks, and the shuffle tests work on copies that select_tests returns.
 */
#include "runner/run/select.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace runner {
namespace {

// The fourteen names of the live suite, in registry (byte) order.
constexpr std::array<std::string_view, 14> live_names = {
    "fork_invalid_src_id_rejected",
    "fork_no_context_exits_1",
    "golden_clear_psyche_none",
    "golden_context_save",
    "golden_list_empty",
    "golden_list_psyches_empty",
    "golden_psyche_download_exists",
    "golden_psyche_download_none",
    "golden_pulse_wait_too_short",
    "golden_unknown_cmd",
    "pick_spec_one_offline_agent_emits_auto",
    "pick_spec_resolve_invalid_id_returns_error",
    "pick_spec_three_offline_agents_emits_pick_sorted_by_recency",
    "pick_spec_zero_agents_emits_prompt_new",
};

// Records that own nothing but their names, and the pointer table a suite
// hands over.
class Registry {
public:
    explicit Registry(std::vector<TestRecord> records) : records_(std::move(records)) {
        // The loop variable has to be a reference: the address stored must be that of the element
        // in records_, not of a loop copy. Filling pointers_ may reallocate pointers_ itself but
        // never moves the records.
        for (const TestRecord& record : records_) pointers_.push_back(&record);
    }
    // A copy would point into the original's records.
    Registry(const Registry&) = delete;
    // Declaring the copy operations, even as deleted, also keeps the compiler from generating
    // moves, so a Registry stays where it was constructed.
    Registry& operator=(const Registry&) = delete;
    // The span refers to pointers_, so it is valid only while this Registry lives.
    std::span<const TestRecord* const> span() const { return pointers_; }

private:
    // Must not grow, shrink or be reassigned after construction, since pointers_ holds the
    // addresses of its elements.
    std::vector<TestRecord> records_;
    std::vector<const TestRecord*> pointers_;
};

Registry live_registry() {
    std::vector<TestRecord> records;
    for (const std::string_view name : live_names) {
        TestRecord record;
        record.name = name;
        record.kind = TestKind::Integration;
        records.push_back(record);
    }
    // Returning the unnamed temporary constructs it directly in the caller's object. A named local
    // Registry could not be returned, as the type can be neither copied nor moved.
    return Registry(std::move(records));
}

// Reduces records to their names in the given order, so one comparison checks both which tests are
// present and how they are ordered.
std::vector<std::string_view> names_of(const std::vector<TestRecord>& tests) {
    std::vector<std::string_view> names;
    for (const TestRecord& test : tests) names.push_back(test.name);
    return names;
}

// Turns positions in live_names into names, keeping the order given, so it can spell a subset as
// well as a permutation. A position of 14 or more throws through at() instead of reading past the
// table.
std::vector<std::string_view> live(std::initializer_list<std::size_t> positions) {
    std::vector<std::string_view> names;
    for (const std::size_t i : positions) names.push_back(live_names.at(i));
    return names;
}

// One row of the selection table: `set` edits default options, and `expected` lists the surviving
// names in registry order.
struct SelectCase {
    std::string label;
    std::function<void(RunOptions&)> set;
    std::vector<std::string_view> expected;
};

TEST(SelectTests, LiveRegistry) {
    const Registry registry = live_registry();
    const auto all = live({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
    // The empty pattern is worth its own rows: as a substring it is found in every name, so as a
    // filter it keeps all and as a skip it drops all, while under exact it equals only an empty
    // name, which the registry lacks.
    const std::vector<SelectCase> cases = {
        {"no filters", [](RunOptions&) {}, all},
        {"golden", [](RunOptions& o) { o.filters = {"golden"}; }, live({2, 3, 4, 5, 6, 7, 8, 9})},
        {"pick_spec skip offline",
         [](RunOptions& o) {
             // The filter keeps positions 10 to 13; "offline" occurs in 10 and 12, which leaves 11
             // and 13.
             o.filters = {"pick_spec"};
             o.skip = {"offline"};
         },
         live({11, 13})},
        {"substring anywhere in the name", [](RunOptions& o) { o.filters = {"empty"}; }, live({4, 5})},
        // Any filter selects; registry order is kept whatever the filter order.
        {"several filters",
         [](RunOptions& o) {
             o.filters = {"unknown", "fork"};
         },
         live({0, 1, 9})},
        {"case-sensitive", [](RunOptions& o) { o.filters = {"GOLDEN"}; }, {}},
        {"empty filter matches all", [](RunOptions& o) { o.filters = {""}; }, all},
        {"exact golden",
         [](RunOptions& o) {
             o.exact = true;
             o.filters = {"golden"};
         },
         {}},
        {"exact name",
         [](RunOptions& o) {
             o.exact = true;
             o.filters = {"golden_list_empty"};
         },
         live({4})},
        {"exact empty filter matches none",
         [](RunOptions& o) {
             o.exact = true;
             o.filters = {""};
         },
         {}},
        {"exact skip golden skips nothing",
         [](RunOptions& o) {
             // The exact flag governs skips as well as filters. No test is named just "golden", so
             // nothing is dropped.
             o.exact = true;
             o.skip = {"golden"};
         },
         all},
        {"exact skip of a whole name",
         [](RunOptions& o) {
             o.exact = true;
             o.skip = {"golden_unknown_cmd", "golden_context_save"};
         },
         live({0, 1, 2, 4, 5, 6, 7, 8, 10, 11, 12, 13})},
        {"several skips",
         [](RunOptions& o) {
             o.skip = {"golden", "pick"};
         },
         live({0, 1})},
        {"empty skip drops all", [](RunOptions& o) { o.skip = {""}; }, {}},
        {"skip wins over filter",
         [](RunOptions& o) {
             // The filter matches positions 4 and 5, and the skip then removes 5,
             // golden_list_psyches_empty.
             o.filters = {"golden_list"};
             o.skip = {"psyches"};
         },
         live({4})},
        {"ignored selects nothing", [](RunOptions& o) { o.ignored_handling = IgnoredHandling::Only; }, {}},
        {"include ignored", [](RunOptions& o) { o.ignored_handling = IgnoredHandling::Include; }, all},
    };
    for (const SelectCase& c : cases) {
        // The checks do not stop the loop on failure, so the label tells which row a failure
        // belongs to.
        SCOPED_TRACE(c.label);
        RunOptions options;
        c.set(options);
        EXPECT_EQ(names_of(select_tests(registry.span(), options)), c.expected);
    }
}

// Every selected test runs in exactly one shard, in registry order within
// it, for any number of shards, also more shards than tests; what the other
// rules drop is numbered out before the split.
TEST(SelectShards, EverySelectedTestRunsInExactlyOneShard) {
    const Registry registry = live_registry();
    for (const std::vector<std::string>& filters : {std::vector<std::string>{}, std::vector<std::string>{"golden"}}) {
        RunOptions options;
        options.filters = filters;
        // Taken before the loop below sets a shard, so this is the full selection that the shards
        // together must reproduce.
        const std::vector<std::string_view> everything = names_of(select_tests(registry.span(), options));
        for (const std::size_t total : {1u, 2u, 3u, 5u, 8u, 14u, 20u}) {
            SCOPED_TRACE(std::to_string(total) + " shards of " + std::to_string(everything.size()));
            std::vector<std::string_view> seen;
            for (std::size_t index = 0; index < total; ++index) {
                options.shard = Shard{index, total};
                const std::vector<std::string_view> shard = names_of(select_tests(registry.span(), options));
                // Sortedness stands in for registry order here because live_names is itself sorted
                // by bytes.
                EXPECT_TRUE(std::is_sorted(shard.begin(), shard.end()));
                // Round robin: shard sizes differ by one at most.
                EXPECT_LE(shard.size(), (everything.size() + total - 1) / total);
                // The lower bound is the quotient rounded down, the upper one above rounded up.
                // With 14 tests in 5 shards the sizes are 3, 3, 3, 3 and 2; with 20 shards each
                // holds one test or none.
                EXPECT_GE(shard.size(), everything.size() / total);
                seen.insert(seen.end(), shard.begin(), shard.end());
            }
            // Joined shard by shard, the names are out of order, so they are sorted before the
            // comparison. Duplicates are kept, so a test that ran in two shards fails the check
            // just as a missing one does.
            std::sort(seen.begin(), seen.end());
            EXPECT_EQ(seen, everything);
        }
    }
    RunOptions second_of_three;
    second_of_three.shard = Shard{1, 3};
    // Shard indexes count from zero: index 1 of 3 takes the positions that leave remainder 1 when
    // divided by 3.
    EXPECT_EQ(names_of(select_tests(registry.span(), second_of_three)), live({1, 4, 7, 10, 13}));
}

TEST(UnmatchedFilters, NamesEachFilterThatMatchesNoTestOnce) {
    const Registry registry = live_registry();
    const struct {
        const char* label;
        std::vector<std::string> filters;
        bool exact;
        std::vector<std::string> expected;
    } cases[] = {
        {"no filter", {}, false, {}},
        {"every filter matches", {"golden", "pick_spec_zero"}, false, {}},
        {"one typo", {"golden", "goldne"}, false, {"goldne"}},
        {"several, in order, each once", {"zz", "fork", "aa", "zz"}, false, {"zz", "aa"}},
        {"exact wants the whole name", {"golden_list", "golden_list_empty"}, true, {"golden_list"}},
        // A skip or an ignore mark dropping a matched test is not a typo.
        {"matched although skipped", {"golden_unknown_cmd"}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RunOptions options;
        options.filters = c.filters;
        options.exact = c.exact;
        // Set for every row. It would drop golden_unknown_cmd from a selection, yet
        // unmatched_filters does not consult skips, so the last row still counts that filter as
        // matched.
        options.skip = {"golden_unknown"};
        EXPECT_EQ(unmatched_filters(registry.span(), options), c.expected);
    }
}

// A registry with the marks the live suite never uses.
Registry marked_registry() {
    // Four records cover the combinations: ignored only, should-panic only, neither, and both.
    // Fields not set below keep their defaults, and c_plain relies on those meaning unmarked.
    std::vector<TestRecord> records(4);
    records[0].name = "a_ignored";
    records[0].ignore = true;
    records[0].ignore_message = "slow";
    records[1].name = "b_should_panic";
    records[1].should_panic = ShouldPanic::Any;
    records[2].name = "c_plain";
    records[3].name = "d_ignored_should_panic";
    records[3].ignore = true;
    records[3].should_panic = ShouldPanic::WithText;
    records[3].expected_panic_text = "boom";
    return Registry(std::move(records));
}

struct MarkedCase {
    std::string label;
    std::function<void(RunOptions&)> set;
    std::vector<std::string_view> expected;
    // Runs parallel to `expected`: entry i is the ignore mark of the i-th returned copy.
    std::vector<bool> ignore_marks;
};

TEST(SelectTests, IgnoreAndShouldPanicMarks) {
    const Registry registry = marked_registry();
    const std::vector<MarkedCase> cases = {
        {"skip keeps the marks",
         [](RunOptions&) {},
         {"a_ignored", "b_should_panic", "c_plain", "d_ignored_should_panic"},
         {true, false, false, true}},
        {"include clears the marks",
         [](RunOptions& o) { o.ignored_handling = IgnoredHandling::Include; },
         {"a_ignored", "b_should_panic", "c_plain", "d_ignored_should_panic"},
         {false, false, false, false}},
        {"only keeps the marked ones, cleared",
         [](RunOptions& o) { o.ignored_handling = IgnoredHandling::Only; },
         {"a_ignored", "d_ignored_should_panic"},
         {false, false}},
        {"exclude should-panic",
         [](RunOptions& o) { o.exclude_should_panic = true; },
         {"a_ignored", "c_plain"},
         {true, false}},
        {"exclude should-panic, only ignored",
         [](RunOptions& o) {
             // The exclusion drops b_should_panic and d_ignored_should_panic, and Only then drops
             // c_plain, so a_ignored alone remains.
             o.exclude_should_panic = true;
             o.ignored_handling = IgnoredHandling::Only;
         },
         {"a_ignored"},
         {false}},
        {"filters apply before the ignore step",
         [](RunOptions& o) {
             // The filter matches the b and d records; only d carries an ignore mark.
             o.filters = {"should_panic"};
             o.ignored_handling = IgnoredHandling::Only;
         },
         {"d_ignored_should_panic"},
         {false}},
    };
    for (const MarkedCase& c : cases) {
        SCOPED_TRACE(c.label);
        RunOptions options;
        c.set(options);
        const std::vector<TestRecord> selected = select_tests(registry.span(), options);
        EXPECT_EQ(names_of(selected), c.expected);
        std::vector<bool> marks;
        for (const TestRecord& test : selected) marks.push_back(test.ignore);
        EXPECT_EQ(marks, c.ignore_marks);
    }

    // The copies keep everything else, and the registry is left as it was.
    RunOptions include;
    include.ignored_handling = IgnoredHandling::Include;
    const std::vector<TestRecord> selected = select_tests(registry.span(), include);
    // Stops the test here on a wrong size, because the lines below index into the vector.
    ASSERT_EQ(selected.size(), 4u);
    EXPECT_EQ(selected[0].ignore_message, std::optional<std::string_view>("slow"));
    EXPECT_EQ(selected[3].should_panic, ShouldPanic::WithText);
    EXPECT_EQ(selected[3].expected_panic_text, "boom");
    // Clearing a mark must touch the returned copy only; the record in the registry still has its
    // own.
    EXPECT_TRUE(registry.span()[0]->ignore);
}

std::vector<TestRecord> selected_live(const std::vector<std::string>& filters) {
    // Built on the first call and shared by later ones. Shuffling a result cannot disturb it,
    // since select_tests returns copies.
    static const Registry registry = live_registry();
    RunOptions options;
    options.filters = filters;
    return select_tests(registry.span(), options);
}

struct ShuffleCase {
    std::vector<std::string> filters;
    std::uint64_t seed;
    std::vector<std::string_view> expected;
};

// The expected orders were computed independently from the digest and state
// rules, with an independent SipHash-1-3.
TEST(ShuffleTests, FixedSeedsGiveKnownOrders) {
    // These rows pin the exact permutation, so a change to the digest layout, the hash or the swap
    // rule shows up here. With the two fork tests only the first step has a choice, state modulo
    // 2: seeds 1 and 2 leave the pair alone and seed 3 swaps it. One test can only swap with
    // itself, and an empty selection never enters the loop, so the modulus is never zero.
    const std::vector<ShuffleCase> cases = {
        {{}, 0, live({3, 4, 2, 8, 1, 7, 11, 9, 0, 12, 13, 5, 10, 6})},
        {{}, 1, live({11, 1, 7, 4, 13, 3, 8, 5, 0, 6, 12, 2, 10, 9})},
        {{}, 42, live({8, 13, 11, 2, 10, 7, 12, 4, 1, 6, 3, 5, 0, 9})},
        {{}, std::numeric_limits<std::uint64_t>::max(), live({3, 0, 9, 13, 8, 1, 11, 10, 6, 2, 12, 5, 7, 4})},
        {{"golden"}, 42, live({7, 8, 9, 2, 5, 3, 6, 4})},
        {{"golden"}, 7, live({5, 6, 2, 4, 9, 8, 3, 7})},
        {{"fork"}, 1, live({0, 1})},
        {{"fork"}, 2, live({0, 1})},
        {{"fork"}, 3, live({1, 0})},
        {{"golden_list_empty"}, 42, live({4})},
        {{"no_such_test"}, 42, {}},
    };
    for (const ShuffleCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.filters) + " seed " + std::to_string(c.seed));
        std::vector<TestRecord> tests = selected_live(c.filters);
        shuffle_tests(tests, c.seed);
        EXPECT_EQ(names_of(tests), c.expected);
    }
}

TEST(ShuffleTests, SameSeedAndSelectionRepeat) {
    std::vector<TestRecord> first = selected_live({});
    std::vector<TestRecord> second = selected_live({});
    shuffle_tests(first, 123456789);
    shuffle_tests(second, 123456789);
    EXPECT_EQ(names_of(first), names_of(second));
    // Rules out a shuffle that repeats merely because it does nothing: the result must also differ
    // from registry order.
    EXPECT_NE(names_of(first), names_of(selected_live({})));
}

TEST(ShuffleTests, SelectionChangesTheOrder) {
    // The golden tests in the order a whole-registry shuffle gives them,
    // against the order a shuffle of only the golden tests gives.
    std::vector<TestRecord> everything = selected_live({});
    shuffle_tests(everything, 42);
    std::vector<std::string_view> golden_within_all;
    for (const std::string_view name : names_of(everything)) {
        if (name.starts_with("golden")) golden_within_all.push_back(name);
    }
    std::vector<TestRecord> golden_only = selected_live({"golden"});
    shuffle_tests(golden_only, 42);
    // By the seed 42 rows of the known orders, the golden tests come out as 8, 2, 7, 4, 6, 3, 5, 9
    // within the whole registry, but as 7, 8, 9, 2, 5, 3, 6, 4 when shuffled alone.
    EXPECT_NE(names_of(golden_only), golden_within_all);
}

}  // namespace
}  // namespace runner
