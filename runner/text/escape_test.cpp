#include "runner/text/escape.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/text/utf8.hpp"

namespace runner {
namespace {

using namespace std::string_literals;
using std::chrono::nanoseconds;

struct TextCase {
    std::string input;
    std::string expected;
};

// Shown as a JSON literal so that control bytes are visible in a failure.
void PrintTo(const TextCase& c, std::ostream* os) {
    *os << nlohmann::json(c.input).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// --- json_escape ---------------------------------------------------------

class JsonEscapeTable : public testing::TestWithParam<TextCase> {};

TEST_P(JsonEscapeTable, EscapesExactly) { EXPECT_EQ(json_escape(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonEscapeTable,
    testing::Values(TextCase{"", ""}, TextCase{"plain_name", "plain_name"}, TextCase{"\"", R"(\")"},
                    TextCase{"\\", R"(\\)"}, TextCase{"\b", R"(\b)"}, TextCase{"\t", R"(\t)"}, TextCase{"\n", R"(\n)"},
                    TextCase{"\f", R"(\f)"}, TextCase{"\r", R"(\r)"}, TextCase{"\x1b[31m", R"(\u001b[31m)"},
                    TextCase{"\x7f", R"(\u007f)"}, TextCase{"\0"s, R"(\u0000)"}, TextCase{"\x0b", R"(\u000b)"},
                    TextCase{"\x1f", R"(\u001f)"},
                    // Slash, space and tilde are printable and stay.
                    TextCase{"a/b ~", "a/b ~"},
                    // Non-ASCII is copied, never turned into \u escapes; so are
                    // bytes that are not UTF-8, which callers decode first.
                    TextCase{"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80"},
                    TextCase{"\xff", "\xff"}, TextCase{"say \"hi\"\\n\n\tend", R"(say \"hi\"\\n\n\tend)"}));

// Every ASCII character survives a trip through a JSON reader.
TEST(JsonEscape, EveryAsciiCharacterReadsBack) {
    for (int c = 0; c < 128; ++c) {
        const std::string text = "<" + std::string(1, static_cast<char>(c)) + ">";
        const std::string literal = "\"" + json_escape(text) + "\"";
        EXPECT_EQ(nlohmann::json::parse(literal).get<std::string>(), text) << "character " << c;
    }
}

TEST(JsonEscape, AppendKeepsWhatIsThere) {
    std::string line = "{ \"name\": \"";
    append_json_escaped(line, "a\"b");
    EXPECT_EQ(line, R"({ "name": "a\"b)");
}

// --- xml_attribute ---------------------------------------------------------

class XmlAttributeTable : public testing::TestWithParam<TextCase> {};

TEST_P(XmlAttributeTable, EscapesExactly) { EXPECT_EQ(xml_attribute(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Cases, XmlAttributeTable,
                         testing::Values(TextCase{"", ""}, TextCase{"golden_list_empty", "golden_list_empty"},
                                         TextCase{"a&b", "a&amp;b"}, TextCase{"<x>", "&lt;x&gt;"},
                                         TextCase{"say \"hi\"", "say &quot;hi&quot;"},
                                         // The value stands between double quotes, so an apostrophe is harmless.
                                         TextCase{"it's", "it's"}, TextCase{"&amp;", "&amp;amp;"},
                                         TextCase{"a\nb\rc\td", "a&#xA;b&#xD;c&#x9;d"},
                                         // Controls that XML 1.0 forbids are dropped; DEL is allowed.
                                         TextCase{"a\x01\x1b[0m\0b"s, "a[0mb"}, TextCase{"a\x7f", "a\x7f"},
                                         TextCase{"x\xef\xbf\xbe\xef\xbf\xbfy", "xy"},
                                         // U+FFFD itself is a legal character.
                                         TextCase{"\xef\xbf\xbd", "\xef\xbf\xbd"},
                                         TextCase{"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
                                         // Ill-formed UTF-8 is decoded lossily, so the document stays UTF-8.
                                         TextCase{"a\xff<", "a\xef\xbf\xbd&lt;"}, TextCase{"\xc3", "\xef\xbf\xbd"}));

// --- xml_text ----------------------------------------------------------------

class XmlTextTable : public testing::TestWithParam<TextCase> {};

TEST_P(XmlTextTable, EscapesExactly) { EXPECT_EQ(xml_text(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Cases, XmlTextTable,
                         testing::Values(TextCase{"", ""}, TextCase{"plain text", "plain text"},
                                         // Lines and tabs stay as they are; quotes need nothing in text.
                                         TextCase{"a\n\tb \"c\" 'd'\n", "a\n\tb \"c\" 'd'\n"},
                                         TextCase{"a&b <c> &amp;", "a&amp;b &lt;c&gt; &amp;amp;"},
                                         // A CDATA terminator is harmless once ">" is an entity.
                                         TextCase{"x]]>y", "x]]&gt;y"}, TextCase{"<?xml", "&lt;?xml"},
                                         // A parser would read a bare carriage return back as a line feed.
                                         TextCase{"a\r\nb", "a&#xD;\nb"},
                                         // Controls that XML 1.0 forbids are dropped; DEL is allowed.
                                         TextCase{"a\x01\x1b[0m\0b\x7f"s, "a[0mb\x7f"},
                                         TextCase{"x\xef\xbf\xbe\xef\xbf\xbfy\xef\xbf\xbd", "xy\xef\xbf\xbd"},
                                         TextCase{"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
                                         // Ill-formed UTF-8 is decoded lossily, so the document stays UTF-8.
                                         TextCase{"a\xff<", "a\xef\xbf\xbd&lt;"}, TextCase{"\xc3", "\xef\xbf\xbd"}));

// --- to_cdata ----------------------------------------------------------------

class ToCdataTable : public testing::TestWithParam<TextCase> {};

TEST_P(ToCdataTable, WritesExactly) { EXPECT_EQ(to_cdata(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ToCdataTable,
    testing::Values(TextCase{"", "<![CDATA[]]>"}, TextCase{"ok", "<![CDATA[ok]]>"},
                    TextCase{"a\n\nb", "<![CDATA[a]]>&#xA;&#xA;<![CDATA[b]]>"},
                    TextCase{"\nx\n", "<![CDATA[]]>&#xA;<![CDATA[x]]>&#xA;<![CDATA[]]>"},
                    TextCase{"x]]>y", "<![CDATA[x]]]]><![CDATA[>y]]>"}, TextCase{"\n", "<![CDATA[]]>&#xA;<![CDATA[]]>"},
                    TextCase{"\n\n\n", "<![CDATA[]]>&#xA;&#xA;&#xA;<![CDATA[]]>"},
                    TextCase{"<?xml", "<![CDATA[<]]><![CDATA[?xml]]>"},
                    TextCase{"<<??", "<![CDATA[<<]]><![CDATA[??]]>"}, TextCase{"]]]>", "<![CDATA[]]]]]><![CDATA[>]]>"},
                    TextCase{"]]>]]>", "<![CDATA[]]]]><![CDATA[>]]]]><![CDATA[>]]>"},
                    TextCase{"]]>\n<?", "<![CDATA[]]]]><![CDATA[>]]>&#xA;<![CDATA[<]]><![CDATA[?]]>"},
                    TextCase{"]\n]>", "<![CDATA[]]]>&#xA;<![CDATA[]>]]>"},
                    // The same nine characters in the text are text: a parser reads them
                    // back.
                    TextCase{"<![CDATA[\nb", "<![CDATA[<![CDATA[]]>&#xA;<![CDATA[b]]>"},
                    TextCase{"<![CDATA[\n\n", "<![CDATA[<![CDATA[]]>&#xA;&#xA;<![CDATA[]]>"},
                    TextCase{"a<![CDATA[]]>b", "<![CDATA[a<![CDATA[]]]]><![CDATA[>b]]>"},
                    // A carriage return is allowed in CDATA and stays.
                    TextCase{"a\r\nb", "<![CDATA[a\r]]>&#xA;<![CDATA[b]]>"}, TextCase{"\ttab", "<![CDATA[\ttab]]>"},
                    // Forbidden controls go before the replacements run, so a control
                    // between "]]" and ">" cannot smuggle a terminator through.
                    TextCase{"]]\x01>", "<![CDATA[]]]]><![CDATA[>]]>"},
                    TextCase{"\x1b[31mred\x1b[0m", "<![CDATA[[31mred[0m]]>"},
                    TextCase{"a\xef\xbf\xbf", "<![CDATA[a]]>"},
                    TextCase{"bad \xff\xfe!", "<![CDATA[bad \xef\xbf\xbd\xef\xbf\xbd!]]>"},
                    TextCase{"\xe2\x9c\x93 done", "<![CDATA[\xe2\x9c\x93 done]]>"}));

// The replacements done literally, one after the other; to_cdata does them
// in one pass and must agree. A line feed opens its next section with a
// marker (\x01, which to_cdata drops and the pieces below never hold), so
// that only a section that a line feed opened and the next one closes is
// taken out.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
        out.append(text, pos, hit - pos);
        out += to;
    }
    out.append(text, pos);
    return out;
}

std::string reference_cdata(std::string text) {
    text = replace_all(text, "]]>", "]]]]><![CDATA[>");
    text = replace_all(text, "<?", "<]]><![CDATA[?");
    text = replace_all(text, "\n", "]]>&#xA;\x01");
    text = replace_all(text, "\x01]]>", "");
    text = replace_all(text, "\x01", "<![CDATA[");
    return "<![CDATA[" + text + "]]>";
}

TEST(ToCdata, AgreesWithTheReplacementsDoneOneByOne) {
    // Pieces that make and break the patterns in every combination.
    const std::string_view pieces[] = {"]", "]]", "]]>", ">", "<", "?", "<?", "\n", "\n\n", "<![CDATA[", "x", "\r"};
    std::mt19937 random(20240611);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> length(0, 12);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        for (int n = length(random); n > 0; --n) text += pieces[pick(random)];
        ASSERT_EQ(to_cdata(text), reference_cdata(text)) << nlohmann::json(text).dump();
    }
}

// A long text goes to the sink in bounded pieces that join to the text the
// whole-string forms give, patterns and line feeds across piece boundaries
// included.
TEST(WrittenInPieces, JoinToTheWholeFormAndStayBounded) {
    std::string bytes;
    const std::string_view pattern[] = {"]]>", "line\n", "\n\n", "<?", "\x01", "\xff", "\"\\", "\xef\xbf\xbf", "x]"};
    for (std::size_t i = 0; bytes.size() < 5 * text_piece_size; ++i) bytes += pattern[i * 7 % std::size(pattern)];
    // A run with nothing to escape, longer than any piece.
    bytes += std::string(10 * text_piece_size, 'p');
    bytes += "]]>";
    const auto pieces_of = [&](void (*write)(std::string_view, const TextSink&)) {
        std::vector<std::string> pieces;
        write(bytes, [&](std::string_view piece) { pieces.emplace_back(piece); });
        return pieces;
    };
    const auto check = [](const std::vector<std::string>& pieces, const std::string& whole) {
        EXPECT_GT(pieces.size(), 4u);
        std::string joined;
        for (const std::string& piece : pieces) {
            EXPECT_FALSE(piece.empty());
            EXPECT_LT(piece.size(), 8 * text_piece_size);
            joined += piece;
        }
        EXPECT_EQ(joined, whole);
    };
    check(pieces_of(write_cdata), to_cdata(bytes));
    check(pieces_of(write_xml_text), xml_text(bytes));
    check(pieces_of(write_json_escaped), json_escape(utf8_lossy(bytes)));
}

// Control characters but line feed and tab show as the quoted texts of
// failure messages write them; all else stays, backslashes and text that
// is not UTF-8 included.
struct VisibleCase {
    const char* what;
    std::string input;
    std::string expected;
};

class VisibleControlsTable : public testing::TestWithParam<VisibleCase> {};

TEST_P(VisibleControlsTable, WritesControlsOut) {
    const VisibleCase& c = GetParam();
    EXPECT_EQ(visible_controls(c.input), c.expected);
    EXPECT_EQ(has_hidden_controls(c.input), c.input != c.expected);
    std::string appended = "kept: ";
    append_visible_controls(appended, c.input);
    EXPECT_EQ(appended, "kept: " + c.expected);
    EXPECT_FALSE(has_hidden_controls(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VisibleControlsTable,
    testing::Values(VisibleCase{"empty", "", ""},
                    VisibleCase{"ordinary text", "line one\n\tline two \\u{1b} caf\xC3\xA9 \xC2\xA0",
                                "line one\n\tline two \\u{1b} caf\xC3\xA9 \xC2\xA0"},
                    VisibleCase{"clear screen and reset",
                                "\x1b[2J\x1b"
                                "c",
                                "\\u{1b}[2J\\u{1b}c"},
                    VisibleCase{"window title", "\x1b]0;owned\x07", "\\u{1b}]0;owned\\u{7}"},
                    VisibleCase{"link", "\x1b]8;;http://x\x1b\\y\x1b]8;;\x1b\\",
                                "\\u{1b}]8;;http://x\\u{1b}\\y\\u{1b}]8;;\\u{1b}\\"},
                    VisibleCase{"DCS query", "\x1bP$q\"p\x1b\\", "\\u{1b}P$q\"p\\u{1b}\\"},
                    VisibleCase{"C1 controls",
                                "\xC2\x9B"
                                "2J\xC2\x80\xC2\x85\xC2\x9F",
                                "\\u{9b}2J\\u{80}\\u{85}\\u{9f}"},
                    VisibleCase{"carriage return, NUL, DEL", std::string("a\r\0b\x7f", 5), "a\\r\\0b\\u{7f}"},
                    VisibleCase{"bytes that are not UTF-8 stay", "\xFF\x9B", "\xFF\x9B"},
                    VisibleCase{"C2 at the end", "x\xC2", "x\xC2"}),
    [](const testing::TestParamInfo<VisibleCase>& row) {
        std::string name;
        for (const char c : std::string(row.param.what)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

}  // namespace
}  // namespace runner
