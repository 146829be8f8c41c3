// The kit's JSON: lookups that keep the way to a value, the bounded JSON
// text of a value, and the checks' form of one, both written by one walk
// that no nesting depth overflows.

#include "runner/kit_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using nlohmann::json;
using runner::kit::element;
using runner::kit::json_string;
using runner::kit::json_text;
using runner::kit::JsonAt;
using runner::kit::member;
using runner::kit::parse_json;
using runner::kit::string_of;
using runner::kit::Text;

TEST(JsonAt, LookupsKeepTheirPathAndWhatTheyMissed) {
    const json answer = json::parse(R"({"kind":"pick","options":[{"label":"fenwit"},7],"odd key":1})");
    const struct {
        JsonAt at;
        const char* path;
        const char* missing;
        json value;
    } rows[] = {
        {member(answer, "kind"), "$.kind", "", "pick"},
        {member(element(member(answer, "options"), 0), "label"), "$.options[0].label", "", "fenwit"},
        {member(answer, "odd key"), R"($["odd key"])", "", 1},
        {member(answer, "id"), "$.id", R"($ has no member "id")", nullptr},
        {element(member(answer, "options"), 5), "$.options[5]", "$.options has 2 elements, none at 5", nullptr},
        {member(element(member(answer, "options"), 1), "label"), "$.options[1].label",
         "$.options[1] is a number, not an object", nullptr},
        {member(element(member(answer, "kind"), 0), "label"), "$.kind[0].label", "$.kind is a string, not an array",
         nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(row.at.path(), row.path);
        EXPECT_EQ(row.at.missing(), row.missing);
        EXPECT_EQ(row.at.value(), row.value);
    }
    // The diagnostic form and the comparison are those of the value.
    EXPECT_EQ(runner::debug_form(member(answer, "kind")), R"(String("pick"))");
    EXPECT_TRUE(member(answer, "kind") == Text{"pick"});
    EXPECT_FALSE(member(answer, "id") == Text{""});
}

TEST(JsonAt, StringOfIsTheTextOfAStringAlone) {
    const json answer = json::parse(R"({"id":"fenwit","n":1,"e":""})");
    EXPECT_EQ(string_of(member(answer, "id")), "fenwit");
    EXPECT_EQ(string_of(member(answer, "e")), "");
    EXPECT_EQ(string_of(member(answer, "n")), std::nullopt);
    EXPECT_EQ(string_of(member(answer, "missing")), std::nullopt);
}

// Exactly one value: what the reader would skip or stop at is an error.
TEST(ParseJson, TakesOneValueAndNothingElse) {
    const struct {
        std::string_view text;
        bool parses;
        std::string_view error;  // a part of the message
    } rows[] = {
        {R"({"a":[1,2]})", true, ""},
        {" 7 ", true, ""},
        {"", false, "parse error"},
        {"{} {}", false, "parse error"},
        {std::string_view("{}\0x", 4), false, "NUL byte at offset 2 is not JSON"},
        {"\xEF\xBB\xBF{}", false, "byte-order mark before the JSON value is not JSON"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::PrintToString(std::string(row.text)));
        const auto parsed = parse_json(row.text);
        ASSERT_EQ(parsed.has_value(), row.parses);
        if (!row.parses) {
            EXPECT_NE(parsed.error().message.find(row.error), std::string::npos) << parsed.error().message;
        }
    }
}

TEST(JsonText, WritesJsonIndentedOrNotWithItsOwnEscapes) {
    const json value = json::parse(R"({"b":[1,{},[]],"a":{"k":null},"s":"x\"y"})");
    EXPECT_EQ(json_text(value, false, 1000), R"({"a":{"k":null},"b":[1,{},[]],"s":"x\"y"})");
    EXPECT_EQ(json_text(value, true, 1000),
              "{\n  \"a\": {\n    \"k\": null\n  },\n  \"b\": [\n    1,\n    {},\n    []\n  ],\n  \"s\": "
              "\"x\\\"y\"\n}");
    EXPECT_EQ(json_text(json::array(), true, 10), "[]");
    // Text that would act on a terminal is written out by the notes' taker
    // (runner::kit::add_failure_notes); JSON's own escapes stay.
    const json hostile = json::parse(R"({"kind":"\u001b]0;x\u0007\u009b"})");
    EXPECT_EQ(json_text(hostile, false, 100), "{\"kind\":\"\\u001b]0;x\\u0007\xC2\x9B\"}");
    // A name or text that is not UTF-8 is written with U+FFFD.
    EXPECT_EQ(json_string("a\xFF\"b"), "\"a\xEF\xBF\xBD\\\"b\"");
}

TEST(JsonText, TextOfADeepOrLargeValueIsBounded) {
    constexpr int depth = 50'000;
    const json deep = json::parse(std::string(depth, '[') + std::string(depth, ']'));
    const std::string text = json_text(deep, true, 1000);
    EXPECT_LE(text.size(), 1004u);
    EXPECT_TRUE(text.ends_with(" ...")) << text.substr(text.size() - 20);
    const json wide = json::parse(R"({"text":")" + std::string(5000, 'x') + R"("})");
    EXPECT_EQ(json_text(wide, false, 100), R"({"text":")" + std::string(91, 'x') + " ...");
}

// The cut falls at a character: a text of two-byte letters cut at an odd
// budget keeps whole letters.
TEST(JsonText, IsCutAtACharacter) {
    std::string letters;
    for (int i = 0; i < 50; ++i) letters += "\xC3\xA9";
    const json accented = json::parse(R"({"t":")" + letters + R"("})");
    const std::string text = json_text(accented, false, 11);  // {"t":", two letters and half the third
    EXPECT_EQ(text, "{\"t\":\"\xC3\xA9\xC3\xA9 ...");
}

// The checks' form walks the same way: every kind of value, members in the
// document's order, and a value nested deeper than a thread's stack would
// take by recursion.
TEST(JsonDebugForm, NamesEveryKindOfValue) {
    const json value = json::parse(R"({"e":null,"a":[true,false,1.5,-2,{},[]],"s":"q\"\n"})");
    EXPECT_EQ(runner::debug_form(value),
              R"(Object {"a": Array [Bool(true), Bool(false), Number(1.5), Number(-2), Object {}, Array []], )"
              R"("e": Null, "s": String("q\"\n")})");
    EXPECT_EQ(runner::debug_form(Text{"fenwit"}), R"("fenwit")");
    constexpr int depth = 50'000;
    const json deep = json::parse(std::string(depth, '[') + std::string(depth, ']'));
    std::string expected;
    for (int i = 1; i < depth; ++i) expected += "Array [";
    expected += "Array []" + std::string(depth - 1, ']');
    const std::string form = runner::debug_form(deep);
    EXPECT_TRUE(form == expected) << form.substr(0, 40) << " ... " << form.substr(form.size() - 40);
}

}  // namespace
