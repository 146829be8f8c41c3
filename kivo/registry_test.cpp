/*
 * Checks the registry reader and the activity wording through their public functions, with fixed
 * times and literal documents, so that no result depends on the clock or on a file. Tables of
 * cases run in a loop, and a failure names its case by a trace or a streamed value. `ASSERT_TRUE`
 * guards the dereference of a parsed result, as a failed one leaves the test at once.
 */
#include "kivo/registry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>

namespace kivo {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The expected values come from `std::chrono` calendar arithmetic, not from text. The leap days
// cover years divisible by 4 (2024) and by 400 (2000).
TEST(ParseUtcTime, ReadsCalendarTimesExactly) {
    struct Case {
        std::string text;
        sys_seconds expected;
    };
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", sys_seconds{0s}},
        {"2026-05-10T14:00:00Z", sys_days{2026y / May / 10} + 14h},
        {"2024-02-29T12:34:56Z", sys_days{2024y / February / 29} + 12h + 34min + 56s},
        {"2000-02-29T00:00:00Z", sys_days{2000y / February / 29}},
        {"2025-12-31T23:59:59Z", sys_days{2025y / December / 31} + 23h + 59min + 59s},
        {"9999-12-31T23:59:59Z", sys_days{9999y / December / 31} + 23h + 59min + 59s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_utc_time(c.text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, c.expected);
    }
}

// Several texts have the full 20 characters, such as those with a lowercase `z` or `+026`, so the
// length check lets them through and the character pattern must refuse them. The impossible dates
// and times match the pattern as well and fall to the calendar check or to the hour, minute and
// second limits.
TEST(ParseUtcTime, RefusesOtherFormsAndImpossibleDates) {
    const std::string texts[] = {
        "",
        "yesterday",
        "2026-05-10T14:00:00",  // no Z
        "2026-05-10T14:00:00z",
        "2026-05-10T14:00:00.5Z",     // fraction
        "2026-05-10T14:00:00+00:00",  // offset instead of Z
        "2026-05-10 14:00:00Z",
        "2026-5-10T14:00:00Z",
        " 2026-05-10T14:00:00Z",
        "2026-05-10T14:00:00Z ",
        "+026-05-10T14:00:00Z",
        "2026-13-01T00:00:00Z",
        "2026-00-10T00:00:00Z",
        "2026-05-00T00:00:00Z",
        "2026-02-29T00:00:00Z",  // 2026 is no leap year
        "1900-02-29T00:00:00Z",  // neither is 1900
        "2026-04-31T00:00:00Z",
        "2026-05-10T24:00:00Z",
        "2026-05-10T23:60:00Z",
        "2026-05-10T23:59:60Z",
    };
    for (const auto& text : texts) {
        EXPECT_EQ(parse_utc_time(text), std::nullopt) << text;
    }
}

TEST(DescribeActivity, SaysTheAgeInTheLargestWholeUnit) {
    const sys_seconds now = sys_days{2026y / May / 10} + 14h;
    struct Case {
        seconds age;
        std::string expected;
    };
    // Pairs on both sides of a unit boundary show the rounding down: 119 s is 1 minute and 120 s
    // is 2, while 47 h is still 1 day. Negative ages stand for times after `now`.
    const Case cases[] = {
        {0s, "last active less than a minute ago"},
        {59s, "last active less than a minute ago"},
        {60s, "last active 1 minute ago"},
        {119s, "last active 1 minute ago"},
        {120s, "last active 2 minutes ago"},
        {59min + 59s, "last active 59 minutes ago"},
        {1h, "last active 1 hour ago"},
        {3h, "last active 3 hours ago"},
        {3h + 59min, "last active 3 hours ago"},
        {23h + 59min + 59s, "last active 23 hours ago"},
        {24h, "last active 1 day ago"},
        {47h, "last active 1 day ago"},
        {5 * 24h, "last active 5 days ago"},
        {400 * 24h, "last active 400 days ago"},
        {-1s, "last active less than a minute in the future"},
        {-2h, "last active 2 hours in the future"},
        {-24h, "last active 1 day in the future"},
    };
    for (const auto& c : cases) {
        // An age of -2 h gives 14:00 + 2 h = 16:00, which is later than `now`.
        EXPECT_EQ(describe_activity(now - c.age, now), c.expected) << c.age.count() << "s";
    }
}

// The times run May 5, May 10, May 9, neither ascending nor descending, so a parser that sorted by
// activity would fail here.
TEST(ParseRegistry, KeepsTheEntriesInFileOrderWithTheirTimes) {
    const auto parsed =
        parse_registry(R"({"version":2,"ids":[{"id":"grumbo","last_active":"2026-05-05T14:00:00Z"},)"
                       R"({"id":"fenwit","last_active":"2026-05-10T11:00:00Z"},)"
                       R"({"id":"plixter","last_active":"2026-05-09T14:00:00Z"}],"last_used":"fenwit"})");
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    const auto* registry = &*parsed;
    ASSERT_EQ(registry->agents.size(), 3u);
    EXPECT_EQ(registry->agents[0].id.str(), "grumbo");
    EXPECT_EQ(registry->agents[0].last_active, sys_days{2026y / May / 5} + 14h);
    EXPECT_EQ(registry->agents[1].id.str(), "fenwit");
    EXPECT_EQ(registry->agents[1].last_active, sys_days{2026y / May / 10} + 11h);
    EXPECT_EQ(registry->agents[2].id.str(), "plixter");
    EXPECT_EQ(registry->agents[2].last_active, sys_days{2026y / May / 9} + 14h);
}

// The parser looks members up by name, so their order and unknown extras such as `pinned` do not
// matter; `last_used` may be absent or null, but any other value has to be a string.
TEST(ParseRegistry, AcceptsTheVariationsAWellFormedRegistryMayHave) {
    struct Case {
        const char* what;
        const char* text;
        std::size_t agents;
    };
    const Case cases[] = {
        {"no agents", R"({"version":2,"ids":[],"last_used":""})", 0},
        {"no last_used", R"({"version":2,"ids":[{"id":"a","last_active":"2026-05-10T14:00:00Z"}]})", 1},
        {"null last_used", R"({"version":2,"ids":[],"last_used":null})", 0},
        {"members in another order, with whitespace",
         "{ \"ids\" : [ { \"last_active\" : \"2026-05-10T14:00:00Z\" , \"id\" : \"a\" } ] ,\n \"version\" : 2 }\n", 1},
        {"members a newer writer added",
         R"({"version":2,"ids":[{"id":"a","last_active":"2026-05-10T14:00:00Z","pinned":true}],"owner":"x"})", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto parsed = parse_registry(c.text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
        const auto* registry = &*parsed;
        EXPECT_EQ(registry->agents.size(), c.agents);
    }
}

}  // namespace
}  // namespace kivo
