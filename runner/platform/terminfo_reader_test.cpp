/*
 * Checks the compiled-terminfo reader in three stages: bytes to a TerminfoEntry, one capability
 * string to an expanded sequence, and an entry to the colours chosen from it. Tables of cases
 * drive the parameterised tests, while reading tests start from full_description(), change one
 * part and serialise it again. The last section depends on the platform. Outside Windows the
 * reader's result is compared with terminfo_colours() for the same file; on Windows the directory
 * search of terminfo_colours() is tested. Both change process-wide environment variables through
 * EnvGuard, so these tests cannot share a process with code that reads those variables at the same
 * time.
 */
#include "runner/platform/terminfo_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "runner/platform/paths.hpp"
#include "runner/platform/temp_dir.hpp"
#include "runner/platform/terminfo.hpp"
#include "runner/testing/compiled_terminfo.hpp"
#include "runner/testing/env_guard.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace runner::platform {
namespace {

using namespace runner::test_support;

// --- Reading -------------------------------------------------------------------

TEST(ReadTerminfoEntry, ReadsEveryCapabilityInBothFormatsAndBothAlignments) {
    // Two formats times two boolean counts give four layouts. The same strings and number must
    // come out of each, since only the width of the numbers and the alignment byte move the
    // sections that follow.
    for (const unsigned magic : {legacy, extended}) {
        // The names and booleans take an odd number of bytes with one boolean
        // and an even one with two: the alignment byte comes and goes.
        for (const std::size_t booleans : {std::size_t{1}, std::size_t{2}}) {
            Compiled c = full_description();
            c.magic = magic;
            c.booleans = booleans;
            const std::optional<TerminfoEntry> entry = read_terminfo_entry(c.bytes());
            // An ASSERT, not an EXPECT: the lines below dereference the optional, so the test has
            // to stop here when reading fails.
            ASSERT_TRUE(entry.has_value()) << magic << " " << booleans;
            EXPECT_EQ(entry->colors, 8);
            EXPECT_EQ(entry->setaf, "\x1b[3%p1%dm");
            EXPECT_EQ(entry->setab, "\x1b[4%p1%dm");
            EXPECT_EQ(entry->sgr0, "\x1b[0m");
            // Capabilities are stored unexpanded: the conditional is still in the text, because
            // the reader only copies bytes up to the NUL and leaves the parameter language to
            // expand_capability().
            EXPECT_EQ(entry->sgr, "\x1b[0%?%p1%t;7%;m");
            EXPECT_EQ(entry->op, "\x1b[39;49m");
        }
    }
}

// One description is carried through the whole test, so each check depends on the magic set last.
// Moving a step changes the format its number is written in.
TEST(ReadTerminfoEntry, NumbersKeepTheirWidth) {
    Compiled c = full_description();
    c.magic = extended;
    c.numbers[colors_at] = 0x1000000;
    EXPECT_EQ(read_terminfo_entry(c.bytes())->colors, 0x1000000);
    // In the legacy format only -1 and -2 are marks; 0x8000 and up are
    // numbers as the terminfo library reads them.
    c.magic = legacy;
    // 0x8000 is 32768, which a signed 16-bit reading would turn into -32768. Only 0xFFFF and
    // 0xFFFE are translated to negative values in this format.
    c.numbers[colors_at] = 0x8000;
    EXPECT_EQ(read_terminfo_entry(c.bytes())->colors, 0x8000);
    c.numbers[colors_at] = -2;
    EXPECT_EQ(read_terminfo_entry(c.bytes())->colors, -2);
    c.magic = extended;
    // In the 32-bit format a negative number passes through as it is, without being folded into
    // -1. terminal_colours_of() compares with `colors > n`, so such a value enables no colour.
    c.numbers[colors_at] = -7;
    EXPECT_EQ(read_terminfo_entry(c.bytes())->colors, -7);
    // Fewer numbers than `colors` needs: absent.
    c.numbers = {{0, 80}};
    // The section now ends before index 13, so number_at() gives -1 from its bounds check without
    // reading any bytes.
    EXPECT_EQ(read_terminfo_entry(c.bytes())->colors, -1);
}

// `what` names the damage in the test output; `bytes` is the whole input given to the reader.
struct BrokenCase {
    const char* what;
    std::string bytes;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// BrokenCase. Without it a failing case would be shown as a dump of the object's raw bytes.
void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.what; }

// Overwrites one little-endian 16-bit field of the header and leaves the sections as they were.
// Fields count from 0: magic, name size, boolean count, number count, string count, table size.
// Field 1 with 0x7000 puts 00 in byte 2 and 70 in byte 3. The string is taken by value, so the
// caller's copy stays intact; it must hold at least the field's two bytes.
std::string with_header_field(std::string bytes, std::size_t field, unsigned value) {
    bytes[field * 2] = static_cast<char>(value & 0xFF);
    bytes[field * 2 + 1] = static_cast<char>(value >> 8);
    return bytes;
}

// Each row fails at a definite check. Eleven bytes are too few for the 12-byte header. The magic
// 0432 is 0x011A, stored as 1A 01, so 0x1A01 stores the same bytes reversed. Sizes from 0x8000 up
// are refused before a section is read, whereas 0x7FFF strings pass that check and then ask for
// 65534 bytes of offsets, which are not there. The shell script starts with "#!", which reads as
// 0x2123.
std::vector<BrokenCase> broken_cases() {
    const std::string good = full_description().bytes();
    Compiled extended_entry = full_description();
    extended_entry.magic = extended;
    const std::string good_extended = extended_entry.bytes();
    return {
        {"empty", ""},
        {"header cut short", good.substr(0, 11)},
        {"header alone", good.substr(0, 12)},
        {"not a description", "#!/bin/sh\necho not a terminal description\n"},
        {"magic byte-swapped", with_header_field(good, 0, 0x1A01)},
        {"unknown magic", with_header_field(good, 0, 0433)},
        {"string table cut by one byte", good.substr(0, good.size() - 1)},
        {"extended numbers cut short", good_extended.substr(0, 12 + 32 + 10)},
        {"names longer than the file", with_header_field(good, 1, 0x7000)},
        {"string count past the end", with_header_field(good, 4, 0x7FFF)},
        {"negative name size", with_header_field(good, 1, 0xFFFF)},
        {"negative boolean count", with_header_field(good, 2, 0x8000)},
        {"negative number count", with_header_field(good, 3, 0xFFFE)},
        {"negative string count", with_header_field(good, 4, 0xFFFF)},
        {"negative table size", with_header_field(good, 5, 0xFFFF)},
    };
}

class BrokenEntryTest : public testing::TestWithParam<BrokenCase> {};

// The reader reports no cause, so a row proves only that the input is refused, not which check
// refused it. A new row should therefore differ from a good description in one respect.
TEST_P(BrokenEntryTest, IsNoDescription) { EXPECT_FALSE(read_terminfo_entry(GetParam().bytes).has_value()); }

INSTANTIATE_TEST_SUITE_P(Table, BrokenEntryTest, testing::ValuesIn(broken_cases()));

// A bad offset costs only its own capability. The entry is still returned, and `op`, whose offset
// is untouched, is still read.
TEST(ReadTerminfoEntry, StringsThatLeadNowhereAreAbsent) {
    Compiled c = full_description();
    c.raw_offsets[setaf_at] = 0xFFFE;  // cancelled
    c.raw_offsets[setab_at] = 0x4000;  // past the table
    c.raw_offsets[sgr0_at] = 0xFFFF;   // absent
    std::optional<TerminfoEntry> entry = read_terminfo_entry(c.bytes());
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->setaf, std::nullopt);
    EXPECT_EQ(entry->setab, std::nullopt);
    EXPECT_EQ(entry->sgr0, std::nullopt);
    EXPECT_EQ(entry->op, "\x1b[39;49m");

    // The last string of the table loses its NUL: it runs off the table.
    Compiled unterminated;
    // The table holds "\x1b[0m" and its NUL in 5 bytes, then the 9 characters of setaf and a NUL
    // in 10 more, 15 bytes in all.
    unterminated.strings = {{sgr0_at, "\x1b[0m"}, {setaf_at, "\x1b[3%p1%dm"}};
    std::string bytes = unterminated.bytes();
    bytes.pop_back();
    // The header must shrink along with the bytes: 4 + 1 + 9 = 14. With the old size of 15 the
    // table would run past the end and the whole description would be refused, so the missing NUL
    // would never be tested.
    bytes = with_header_field(bytes, 5, static_cast<unsigned>(std::string("\x1b[0m").size() + 1 + 9));
    entry = read_terminfo_entry(bytes);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->sgr0, "\x1b[0m");
    EXPECT_EQ(entry->setaf, std::nullopt);

    // A description of fewer strings than setaf's position has none of them.
    c = full_description();
    c.strings.erase(setaf_at);
    c.strings.erase(setab_at);
    // The offsets now stop right after op, and setaf and setab lie at higher positions. They are
    // left out by the index check in string_at(), not by an absent mark in the file.
    c.string_count = op_at + 1;
    entry = read_terminfo_entry(c.bytes());
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->setaf, std::nullopt);
    EXPECT_EQ(entry->op, "\x1b[39;49m");
}

// --- Expansion -----------------------------------------------------------------

struct ExpandCase {
    const char* what;
    std::string capability;
    int p1;
    // nullopt means that the expander refuses the string. It is distinct from "", which is a
    // successful expansion that writes nothing, as in the unclosed conditional with a false test.
    std::optional<std::string> expected;
};

void PrintTo(const ExpandCase& c, std::ostream* os) { *os << c.what; }

// The setaf of xterm-256color, which every 256-colour description copies.
const std::string xterm_setaf = "\x1b[%?%p1%{8}%<%t3%p1%d%e%p1%{16}%<%t9%p1%{8}%-%d%e38;5;%p1%d%;m";

// These rows use xterm_setaf, which must stay defined above them: objects of one source file are
// initialised in order. For parameter 9 it fails 9 < 8, passes 9 < 16 and writes "9" and 9 - 8 =
// 1, giving "\x1b[91m". The %A row evaluates 1 and 0, 1 or 0, not 1, and ~1, hence "010-2". The
// row with a NUL passes the length 6 explicitly, since a plain literal would stop at the NUL; the
// %s behind it would be refused if it were reached.
const ExpandCase expand_cases[] = {
    {"plain text", "\x1b[0m", 0, "\x1b[0m"},
    {"%d", "\x1b[3%p1%dm", 1, "\x1b[31m"},
    {"xterm-256color, low colours", xterm_setaf, 3, "\x1b[33m"},
    {"xterm-256color, bright colours", xterm_setaf, 9, "\x1b[91m"},
    {"xterm-256color, the rest", xterm_setaf, 200, "\x1b[38;5;200m"},
    {"%% is a percent sign", "100%%", 0, "100%"},
    {"%c", "<%p1%c>", 'A', "<A>"},
    {"%c of 0 sends 0200", "<%p1%c>", 0, "<\x80>"},
    {"%{n} %+", "%p1%{10}%+%d", 5, "15"},
    {"%-", "%{10}%p1%-%d", 3, "7"},
    {"%*", "%p1%{3}%*%d", 4, "12"},
    {"%/", "%p1%{2}%/%d", 7, "3"},
    {"%/ by zero is 0", "%p1%{0}%/%d", 7, "0"},
    {"%m", "%p1%{8}%m%d", 13, "5"},
    {"%m by zero is 0", "%p1%{0}%m%d", 13, "0"},
    {"%'c' constant", "%p1%'0'%+%c", 2, "2"},
    {"%& %| %^", "%p1%{6}%&%d,%p1%{6}%|%d,%p1%{6}%^%d", 3, "2,7,5"},
    {"%= %< %>", "%p1%{3}%=%d%p1%{3}%<%d%p1%{3}%>%d", 3, "100"},
    {"%A %O %! %~", "%p1%{0}%A%d%p1%{0}%O%d%p1%!%d%p1%~%d", 1, "010-2"},
    {"%i adds one to the first two parameters", "%i%p1%d;%p2%d", 4, "5;1"},
    {"%P and %g, dynamic and static", "%p1%Pa%{7}%PA%ga%gA%+%d", 2, "9"},
    {"variables start at 0", "%gz%gZ%d%d", 1, "00"},
    {"printf widths and flags", "%p1%03d|%p1%:-4d|%p1%x|%p1%X|%p1%o|%p1%#x", 26, "026|26  |1a|1A|32|0x1a"},
    {"nested conditionals, outer true", "%?%p1%t%?%p1%{2}%=%ttwo%eone%;%eneither%;", 2, "two"},
    {"nested conditionals, inner else", "%?%p1%t%?%p1%{2}%=%ttwo%eone%;%eneither%;", 1, "one"},
    {"nested conditionals, outer false", "%?%p1%t%?%p1%{2}%=%ttwo%eone%;%eneither%;", 0, "neither"},
    {"else-if chain", "%?%p1%{1}%=%ta%e%p1%{2}%=%tb%ec%;", 2, "b"},
    {"unclosed conditional ends with the text", "%?%p1%tyes", 0, ""},
    {"the other parameters are 0", "%p2%d%p9%d", 5, "00"},
    {"an empty stack pops 0", "%d%+%d", 5, "00"},
    {"padding dropped", "\x1b[3%p1%dm$<5*/>", 2, "\x1b[32m"},
    {"a dollar that is not padding stays", "$<x>$5", 0, "$<x>$5"},
    {"the text ends at a NUL", std::string("\x1b[m\0%s", 6), 0, "\x1b[m"},
    {"string parameter", "%p1%s", 1, std::nullopt},
    {"string length", "%p1%l%d", 1, std::nullopt},
    {"unknown code", "%z", 1, std::nullopt},
    {"parameter 0", "%p0%d", 1, std::nullopt},
    {"cut off after %", "\x1b[3%", 1, std::nullopt},
    {"cut off after %p", "%p", 1, std::nullopt},
    {"unclosed constant", "%{12", 1, std::nullopt},
    {"constant too large", "%{99999999999}%d", 1, std::nullopt},
    {"unclosed character", "%'a", 1, std::nullopt},
    {"variable without a name", "%P", 1, std::nullopt},
    {"width too large", "%10001d", 1, std::nullopt},
    {"two dots", "%1.2.3d", 1, std::nullopt},
};

class ExpandTest : public testing::TestWithParam<ExpandCase> {};

// Optionals are compared whole, so a refusal where "" was expected, or the reverse, fails as well.
TEST_P(ExpandTest, GivesTheSequence) {
    const ExpandCase& c = GetParam();
    EXPECT_EQ(expand_capability(c.capability, c.p1), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, ExpandTest, testing::ValuesIn(expand_cases));

TEST(ExpandCapability, ArithmeticWrapsInsteadOfOverflowing) {
    // The sum 2147483648 is computed in 64 bits and cut to its low 32, 0x80000000, which is the
    // smallest int.
    EXPECT_EQ(expand_capability("%{2147483647}%{1}%+%d", 0), "-2147483648");
    // 0 - 2147483647 - 2 is -2147483649, one below the range, and wraps to 2147483647. Subtracting
    // 1 more gives the expected value.
    EXPECT_EQ(expand_capability("%{0}%{2147483647}%-%{2}%-%{1}%-%d", 0), "2147483646");
    // Builds the smallest int and divides it by -1. In 32 bits that quotient does not fit and the
    // division is undefined behaviour; in 64 bits it is 2147483648, which wraps back to the
    // smallest int.
    EXPECT_EQ(expand_capability("%{0}%{2147483647}%-%{1}%-%{0}%{1}%-%/%d", 0), "-2147483648");
    // The product is 2^62 - 2^32 + 1. It fits in 64 bits, and its low 32 bits are 1.
    EXPECT_EQ(expand_capability("%{2147483647}%{2147483647}%*%d", 0), "1");
    // A width of up to 10000 is allowed and really written.
    EXPECT_EQ(expand_capability("%p1%100d", 7), std::string(99, ' ') + "7");
}

// --- The colour rule -------------------------------------------------------------

using Sequences = std::vector<std::string>;

// Flattens the colours into the order the tables use: colours 1, 2 and 3, then the reset. An empty
// string stands for a sequence that is not available.
Sequences sequences(const TerminalColours& colours) {
    return {colours.set[0], colours.set[1], colours.set[2], colours.reset};
}

struct RuleCase {
    const char* what;
    // Rows fill this by position: setaf, setab, sgr0, sgr, op, colors. The first five have the
    // same type, so swapping two of those fields in TerminfoEntry would still compile and quietly
    // change what the rows mean.
    TerminfoEntry entry;
    Sequences expected;
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.what; }

// With `colors` 3, colours 1 and 2 pass 3 > n and colour 3 does not, so its sequence is empty.
// Some rows give setab as "x": the rule asks only that it is present and never expands it. In the
// sgr row parameter 1 is 0, so the ";7" branch is skipped and "\x1b[0m" remains.
const RuleCase rule_cases[] = {
    {"eight colours",
     {"\x1b[3%p1%dm", "\x1b[4%p1%dm", "\x1b[0m", std::nullopt, std::nullopt, 8},
     {"\x1b[31m", "\x1b[32m", "\x1b[33m", "\x1b[0m"}},
    {"colour n needs colors above n",
     {"\x1b[3%p1%dm", "\x1b[4%p1%dm", "\x1b[0m", std::nullopt, std::nullopt, 3},
     {"\x1b[31m", "\x1b[32m", "", "\x1b[0m"}},
    {"setaf without setab",
     {"\x1b[3%p1%dm", std::nullopt, "\x1b[0m", std::nullopt, std::nullopt, 8},
     {"", "", "", "\x1b[0m"}},
    {"colors absent",
     {"\x1b[3%p1%dm", "\x1b[4%p1%dm", "\x1b[0m", std::nullopt, std::nullopt, -1},
     {"", "", "", "\x1b[0m"}},
    {"sgr before op, every attribute off",
     {"\x1b[3%p1%dm", "x", std::nullopt, "\x1b[0%?%p1%t;7%;m", "\x1b[39m", 8},
     {"\x1b[31m", "\x1b[32m", "\x1b[33m", "\x1b[0m"}},
    {"op last",
     {"\x1b[3%p1%dm", "x", std::nullopt, std::nullopt, "\x1b[39m", 8},
     {"\x1b[31m", "\x1b[32m", "\x1b[33m", "\x1b[39m"}},
    {"nothing to reset with",
     {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, -1},
     {"", "", "", ""}},
    // A capability this expander cannot read sends nothing, and the reset
    // does not fall through to the next one.
    {"setaf that cannot be expanded", {"\x1b[%p1%sm", "x", "%z", std::nullopt, "\x1b[39m", 8}, {"", "", "", ""}},
};

class ColourRuleTest : public testing::TestWithParam<RuleCase> {};

TEST_P(ColourRuleTest, ChoosesTheSequences) {
    const RuleCase& c = GetParam();
    EXPECT_EQ(sequences(terminal_colours_of(c.entry)), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, ColourRuleTest, testing::ValuesIn(rule_cases));

#ifndef _WIN32

// --- Against the terminfo library --------------------------------------------------
//
// On this platform the terminfo library reads the descriptions; the reader
// must give the same sequences for each one it can read.

std::string file_bytes(const std::filesystem::path& path) {
    // Binary mode keeps the bytes as stored. A file that cannot be opened yields an empty string,
    // which the reader then refuses as too short for a header.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the library and the reader give for the description `name` in the
// database directory `dir` (stored at <dir>/<first letter>/<name>).
void expect_same_as_library(const std::filesystem::path& dir, const std::string& name) {
    // Repeats the first-letter layout by hand, because the reader takes bytes and does no
    // searching. Both sides must end up at the same file for the comparison to mean anything.
    const std::filesystem::path file = dir / name.substr(0, 1) / name;
    const std::optional<TerminfoEntry> entry = read_terminfo_entry(file_bytes(file));
    std::optional<TerminalColours> library;
    {
        // The library searches this directory alone.
        EnvGuard env;
        // With TERMINFO_DIRS unset and HOME pointing at a directory that should not exist, a
        // description of the same name in the user's own ~/.terminfo cannot take the place of the
        // one being compared.
        env.set("TERMINFO", path_text(dir));
        env.set("TERMINFO_DIRS", std::nullopt);
        env.set("HOME", "/nonexistent/kivo-test-home");
        library = terminfo_colours(name);
    }
    // Both must accept the file or both refuse it; this also makes `*library` valid below. A
    // failed ASSERT leaves only this helper, so the calling loop goes on to the next description.
    ASSERT_EQ(entry.has_value(), library.has_value()) << file;
    if (entry) {
        EXPECT_EQ(sequences(terminal_colours_of(*entry)), sequences(*library)) << file;
    }
}

TEST(TerminfoReaderAgainstLibrary, EveryInstalledDescription) {
    std::size_t compared = 0;
    // A root that does not exist sets `error`, and the loop over it ends before its first step.
    // Errors met while advancing end that root's walk in the same way instead of throwing.
    for (const char* root : {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"}) {
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(root, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            // Keeps files exactly two levels below the root, such as /usr/share/terminfo/x/xterm,
            // because expect_same_as_library() rebuilds the path from root, first letter and name.
            if (!it->is_regular_file() || it->path().parent_path().parent_path() != root) continue;
            expect_same_as_library(root, path_text(it->path().filename()));
            ++compared;
        }
    }
    // Skipping makes it visible that nothing was compared; a plain pass would look like agreement.
    if (compared == 0) GTEST_SKIP() << "no compiled terminal descriptions installed";
    std::cout << compared << " descriptions compared\n";
}

// Descriptions compiled with tic, each with a setaf or reset that takes
// another path through the parameter language. The pairs#0x10000 of the
// second half makes tic write the extended-number format.
constexpr const char* compiled_source = R"(kivo-legacy-a|conditionals and arithmetic,
	colors#16, setab=\E[4%p1%dm,
	setaf=\E[%?%p1%{8}%<%t3%p1%d%e%p1%{16}%<%t9%p1%{8}%-%d%e38;5;%p1%d%;m,
	sgr=\E[0%?%p1%p3%|%t;7%;%?%p6%t;1%;m$<2>,
kivo-legacy-b|characters and variables,
	colors#8, setab=\E[4%p1%dm, setaf=\E[%p1%'0'%+%c%p1%PaX%ga%{2}%*%02dm,
	op=\E[39;49m,
kivo-legacy-c|increment and printf flags,
	colors#256, setab=\E[4%p1%dm, setaf=\E[%i%p1%:-3d|%p1%x|%p1%o|%p1%{3}%/%p1%{3}%m%+%dm,
	sgr0=\E[m\017$<3*/>,
kivo-extended-a|as a with 32-bit numbers,
	colors#0x100, pairs#0x10000, setab=\E[4%p1%dm,
	setaf=\E[%?%p1%{8}%<%t3%p1%d%e%p1%{16}%<%t9%p1%{8}%-%d%e38;5;%p1%d%;m,
	sgr0=\E(B\E[m,
kivo-extended-b|cancelled setab,
	colors#0x100, pairs#0x10000, setab@, setaf=\E[3%p1%dm, sgr0=\E[m,
kivo-extended-c|few colours,
	colors#2, pairs#0x10000, setab=\E[4%p1%dm, setaf=\E[3%p1%dm, op=\E[39m,
)";

TEST(TerminfoReaderAgainstLibrary, CompiledDescriptions) {
    // The shell returns a nonzero status when it finds no `tic`, and the test is then skipped
    // rather than failed.
    if (std::system("command -v tic >/dev/null 2>&1") != 0) GTEST_SKIP() << "tic is not installed";
    auto created = TempDir::create("kivo-terminfo-reader-");
    ASSERT_TRUE(created.has_value()) << created.error().message();
    const std::filesystem::path dir = created->path();
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before tic reads it.
    std::ofstream(dir / "source") << compiled_source;
    // The single quotes keep a temporary path with spaces in one argument. The -o option makes tic
    // write below `dir` instead of into the user's or the system's database.
    const std::string command = "tic -o '" + path_text(dir) + "' '" + path_text(dir / "source") + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    for (const char* name :
         {"kivo-legacy-a", "kivo-legacy-b", "kivo-legacy-c", "kivo-extended-a", "kivo-extended-b", "kivo-extended-c"}) {
        const std::string bytes = file_bytes(dir / "k" / name);
        ASSERT_GE(bytes.size(), 2u) << name;
        // The two formats are both really there.
        const bool is_extended = std::string_view(name).starts_with("kivo-extended");
        // The first byte is the low byte of the magic: 0x1E of 01036 (0x021E), 0x1A of 0432
        // (0x011A). Without this check, a tic that wrote just one format would leave the other
        // uncompared with no sign of it.
        EXPECT_EQ(static_cast<unsigned char>(bytes[0]), is_extended ? 0x1E : 0x1A) << name;
        expect_same_as_library(dir, name);
    }
}

// The made descriptions above, written as files for the library to read.
TEST(TerminfoReaderAgainstLibrary, MadeDescriptions) {
    auto created = TempDir::create("kivo-terminfo-made-");
    ASSERT_TRUE(created.has_value()) << created.error().message();
    const std::filesystem::path dir = created->path();
    // The names in the map below begin with 'k', so this one letter directory serves them all.
    std::filesystem::create_directory(dir / "k");
    Compiled odd = full_description();
    odd.booleans = 1;
    Compiled extended_entry = full_description();
    extended_entry.magic = extended;
    extended_entry.numbers[colors_at] = 0x10000;
    Compiled no_sgr0 = full_description();
    // Cancels sgr0 in the offsets, so the reader has to move on to sgr for the reset; the
    // library's side must come to the same sequence.
    no_sgr0.raw_offsets[sgr0_at] = 0xFFFE;
    Compiled two = full_description();
    // Only colour 1 satisfies 2 > n, so the comparison covers a description with some colours
    // given and others empty.
    two.numbers[colors_at] = 2;
    const std::map<std::string, Compiled> made = {
        {"kivo-even", full_description()}, {"kivo-odd", odd}, {"kivo-extended", extended_entry},
        {"kivo-no-sgr0", no_sgr0},         {"kivo-two", two},
    };
    for (const auto& [name, compiled] : made) {
        // The stream is a temporary, so the file is complete and closed before the next line opens
        // it.
        std::ofstream(dir / "k" / name, std::ios::binary) << compiled.bytes();
        expect_same_as_library(dir, name);
    }
}

#else  // _WIN32

// --- Finding a description on Windows ------------------------------------------------

// A description whose setaf writes `base` + n, e.g. "\x1b[9" gives "\x1b[91m".
Compiled description_with_setaf(const std::string& base) {
    Compiled c = full_description();
    // Giving each directory its own `base` lets a test tell from the sequence alone which file the
    // search found.
    c.strings[setaf_at] = base + "%p1%dm";
    return c;
}

// Directories of descriptions under a fresh temporary directory, with every
// variable of the search unset for the test.
class WindowsLookupTest : public testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep test processes running side by side out of each
        // other's directories.
        root_ =
            std::filesystem::temp_directory_path() / ("kivo-terminfo-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                                      testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a directory left by an earlier run could bear this name and
        // add descriptions the test did not write.
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        for (const char* name : {"TERMINFO", "TERMINFO_DIRS", "HOME", "USERPROFILE"}) env_.set(name, std::nullopt);
    }
    void TearDown() override {
        // Passing an error code selects the overload that reports a failed removal instead of
        // throwing out of TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // Writes `bytes` as <root>/<dir>/<sub>/<name> and gives <root>/<dir>.
    std::filesystem::path put(const std::string& dir, const std::string& sub, const std::string& name,
                              const std::string& bytes) {
        // `sub` may span several levels, as ".terminfo/k" does for a home directory. The returned
        // path stops at `dir`, which is the value the search variables need.
        const std::filesystem::path where = root_ / dir / sub;
        std::filesystem::create_directories(where);
        // Without binary mode Windows would write each 0x0A byte as 0x0D 0x0A and shift the
        // sections behind it.
        std::ofstream(where / name, std::ios::binary) << bytes;
        return root_ / dir;
    }

    // Red's sequence of the description found for `term`, or "none".
    static std::string red_of(const std::string& term) {
        const std::optional<TerminalColours> colours = terminfo_colours(term);
        // "none" means that no description was found, while an empty string would mean one was
        // found that offers no first colour.
        return colours ? colours->set[0] : "none";
    }

    std::filesystem::path root_;
    // A member rather than a local of SetUp, so that the guard lives through the test body and
    // TearDown.
    EnvGuard env_;
};

TEST_F(WindowsLookupTest, FindsBothLayouts) {
    // 'k' is 6b in hexadecimal.
    const std::filesystem::path letter = put("letter", "k", "kivo-a", description_with_setaf("\x1b[3").bytes());
    const std::filesystem::path hex = put("hex", "6b", "kivo-b", description_with_setaf("\x1b[9").bytes());
    // kivo-b exists only in the second directory and only under "6b", so finding it takes both the
    // step to the next directory and the hexadecimal layout.
    env_.set("TERMINFO_DIRS", path_text(letter) + ";" + path_text(hex));
    EXPECT_EQ(sequences(*terminfo_colours("kivo-a")), (Sequences{"\x1b[31m", "\x1b[32m", "\x1b[33m", "\x1b[0m"}));
    EXPECT_EQ(red_of("kivo-b"), "\x1b[91m");
    EXPECT_EQ(red_of("kivo-c"), "none");
}

// The bases end in 1, 2, 3 and 4 in the order of the search, so red reads 11, 21, 31 or 41
// according to the source that answered. The sources are then removed one at a time to uncover the
// next.
TEST_F(WindowsLookupTest, SearchesTerminfoThenTheUsersThenTerminfoDirs) {
    const std::filesystem::path terminfo = put("terminfo", "k", "kivo", description_with_setaf("\x1b[1").bytes());
    const std::filesystem::path home = put("home", ".terminfo/k", "kivo", description_with_setaf("\x1b[2").bytes());
    const std::filesystem::path profile =
        put("profile", ".terminfo/k", "kivo", description_with_setaf("\x1b[3").bytes());
    const std::filesystem::path second = put("second", "k", "kivo", description_with_setaf("\x1b[4").bytes());
    // A file that is no description is passed over.
    const std::filesystem::path broken = put("broken", "k", "kivo", "not a description");

    env_.set("TERMINFO", path_text(terminfo));
    env_.set("HOME", path_text(home));
    env_.set("USERPROFILE", path_text(profile));
    // Before the good directory come one that does not exist, an empty element and one with an
    // unreadable file. The search has to get past each of them to reach `second`.
    env_.set("TERMINFO_DIRS", path_text(root_ / "missing") + ";;" + path_text(broken) + ";" + path_text(second));
    EXPECT_EQ(red_of("kivo"), "\x1b[11m");
    env_.set("TERMINFO", std::nullopt);
    EXPECT_EQ(red_of("kivo"), "\x1b[21m");
    // USERPROFILE stands in only for a HOME that is not set.
    env_.set("HOME", path_text(root_ / "nowhere"));
    // HOME is set but leads to nothing. The answer is 41 from TERMINFO_DIRS, not 31, so the
    // profile directory was not tried.
    EXPECT_EQ(red_of("kivo"), "\x1b[41m");
    env_.set("HOME", std::nullopt);
    EXPECT_EQ(red_of("kivo"), "\x1b[31m");
    env_.set("USERPROFILE", std::nullopt);
    EXPECT_EQ(red_of("kivo"), "\x1b[41m");
    env_.set("TERMINFO_DIRS", path_text(broken));
    EXPECT_EQ(red_of("kivo"), "none");
}

TEST_F(WindowsLookupTest, NamesThatLeaveTheDirectoryAreNotLookedUp) {
    const std::filesystem::path dir = put("dir", "k", "kivo", description_with_setaf("\x1b[3").bytes());
    // Puts a file at dir/k/k/kivo, where "k/kivo" would lead if it were simply appended to the
    // letter directory. A result of "none" then shows that the name was refused, not that the file
    // was missing.
    put("dir", "k/k", "kivo", description_with_setaf("\x1b[3").bytes());
    env_.set("TERMINFO", path_text(dir));
    // Proves that the directory is being searched; otherwise a wrong setup would let the checks
    // below pass.
    ASSERT_EQ(red_of("kivo"), "\x1b[31m");
    // Each of these would reach a description through the path it holds.
    for (const char* term : {"k/kivo", "k\\kivo", "k/../kivo", "k\\..\\kivo", "..kivo", ""}) {
        EXPECT_EQ(red_of(term), "none") << term;
    }
}

TEST_F(WindowsLookupTest, AVariableThatIsNotUnicodeTextCountsAsUnset) {
    const std::filesystem::path first = put("first", "k", "kivo", description_with_setaf("\x1b[1").bytes());
    const std::filesystem::path second = put("second", "k", "kivo", description_with_setaf("\x1b[2").bytes());
    env_.set("TERMINFO_DIRS", path_text(second));
    // A lone surrogate before a path that names the first directory.
    const std::wstring lone = std::wstring(1, static_cast<wchar_t>(0xD800)) + L";" + first.wstring();
    // Set through the wide Windows call because a lone surrogate has no well-formed UTF-8 form.
    // The search must ignore the variable and go on to TERMINFO_DIRS, which gives 21.
    ASSERT_NE(::SetEnvironmentVariableW(L"TERMINFO", lone.c_str()), 0);
    EXPECT_EQ(red_of("kivo"), "\x1b[21m");
    // The same directory without the surrogate is found, so it was the malformed text that made
    // the variable count as unset.
    ASSERT_NE(::SetEnvironmentVariableW(L"TERMINFO", first.wstring().c_str()), 0);
    EXPECT_EQ(red_of("kivo"), "\x1b[11m");
}

TEST_F(WindowsLookupTest, NamesBeyondAscii) {
    // "\u00e9" is C3 A9 in UTF-8: its letter directory is itself, its hex one "c3".
    const std::string name = "\xc3\xa9-kivo";
    // Built from wide characters because a narrow string given to a path on Windows is read in the
    // active code page, not necessarily as UTF-8. `name` stays in UTF-8, the form passed to the
    // lookup.
    const std::filesystem::path file(L"\u00e9-kivo");
    for (const auto& [dir, sub, base] :
         {std::tuple(L"letter", L"\u00e9", "\x1b[5"), std::tuple(L"hex", L"c3", "\x1b[6")}) {
        // The letter directory is named by the whole first character, since the byte C3 alone is
        // not valid UTF-8, while the hexadecimal one is named by that first byte only.
        std::filesystem::create_directories(root_ / dir / sub);
        std::ofstream(root_ / dir / sub / file, std::ios::binary) << description_with_setaf(base).bytes();
    }
    env_.set("TERMINFO_DIRS", path_text(root_ / "letter") + ";" + path_text(root_ / "hex"));
    EXPECT_EQ(red_of(name), "\x1b[51m");
    // Dropping the first directory leaves the "c3" layout as the only way to the file, so 61 can
    // come from nowhere else.
    env_.set("TERMINFO_DIRS", path_text(root_ / "hex"));
    EXPECT_EQ(red_of(name), "\x1b[61m");
}

#endif  // _WIN32

}  // namespace
}  // namespace runner::platform
