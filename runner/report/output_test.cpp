#include "runner/report/output.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "runner/platform/file.hpp"
#include "runner/platform/system.hpp"
#include "runner/platform/temp_dir.hpp"
#include "runner/report/output_error.hpp"
#include "runner/testing/compiled_terminfo.hpp"
#include "runner/testing/devices.hpp"
#include "runner/testing/env_guard.hpp"
#include "runner/testing/flushed_file.hpp"
#include "runner/testing/scratch_dir.hpp"

namespace runner {
namespace {

using test_support::EnvGuard;

// A directory in the temporary directory, removed with everything in it.
using runner::test_support::ScratchDir;

// Whether this platform has the Windows console and its colour handle.
const bool has_console = platform::on_windows();

const TerminalColours fake_colours{{"<R>", "<G>", "<Y>"}, "</>"};

// Red, green, yellow and reset, in a form that gtest compares and prints.
using Sequences = std::vector<std::string>;

std::optional<Sequences> sequences(const std::optional<TerminalColours>& colours) {
    if (!colours) return std::nullopt;
    return Sequences{colours->set[0], colours->set[1], colours->set[2], colours->reset};
}

// --- Writing ---------------------------------------------------------------

struct ColouredCase {
    const char* what;
    std::optional<TerminalColours> colours;  // nullopt: plain output
    bool use_colour;
    ReportColour colour;
    std::string expected;
};

const ColouredCase coloured_cases[] = {
    {"red", fake_colours, true, ReportColour::Red, "<R>word</>"},
    {"green", fake_colours, true, ReportColour::Green, "<G>word</>"},
    {"yellow", fake_colours, true, ReportColour::Yellow, "<Y>word</>"},
    {"colour not in use", fake_colours, false, ReportColour::Red, "word"},
    {"plain output cannot colour", std::nullopt, true, ReportColour::Green, "word"},
    // A description with fewer colours has no sequence for yellow: the word
    // stays uncoloured, the reset is still sent.
    {"colour the terminal cannot show", TerminalColours{{"<R>", "<G>", ""}, "</>"}, true, ReportColour::Yellow,
     "word</>"},
    {"description without a reset", TerminalColours{{"<R>", "<G>", "<Y>"}, ""}, true, ReportColour::Red, "<R>word"},
};

void PrintTo(const ColouredCase& c, std::ostream* os) { *os << c.what; }

class WriteColouredTest : public testing::TestWithParam<ColouredCase> {};

TEST_P(WriteColouredTest, WritesAndFlushes) {
    const ColouredCase& c = GetParam();
    FlushedFile file;
    ReportOutput out = c.colours ? ReportOutput(file.get(), *c.colours) : ReportOutput(file.get());
    EXPECT_EQ(out.is_terminal_handle(), c.colours.has_value());
    out.write_coloured("word", c.colour, c.use_colour);
    EXPECT_EQ(file.flushed(), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, WriteColouredTest, testing::ValuesIn(coloured_cases));

TEST(ReportOutputTest, WriteIsVisibleAfterFlush) {
    FlushedFile file;
    ReportOutput out(file.get());
    out.write("abc");
    out.write("");
    out.flush();
    EXPECT_EQ(file.flushed(), "abc");
}

TEST(ReportOutputTest, FailedFlushThrowsTheSystemError) {
    const ScratchDir dir;
    const auto device = test_support::make_full_device(dir.path());
    if (!device) GTEST_SKIP() << "no full device can be made here";
    platform::UniqueFile full(std::fopen(device->string().c_str(), "w"));
    ASSERT_TRUE(full);
    ReportOutput out(full.get(), fake_colours);
    try {
        // The bytes wait in the stdio buffer; the device refuses them on flush.
        out.write_coloured("ok", ReportColour::Green, true);
        FAIL() << "no error reported";
    } catch (const OutputError& e) {
        EXPECT_EQ(e.code(), std::error_code(ENOSPC, std::generic_category()));
    }
}

TEST(ReportOutputTest, FailedWriteThrowsTheSystemError) {
    if (platform::on_windows()) GTEST_SKIP() << "the error of a write to a read-only stream is POSIX's";
    const ScratchDir dir;
    std::ofstream(dir.path() / "read-only") << "text";
    platform::UniqueFile read_only(std::fopen((dir.path() / "read-only").string().c_str(), "r"));
    ASSERT_TRUE(read_only);
    ReportOutput out(read_only.get());
    try {
        out.write("text");
        FAIL() << "no error reported";
    } catch (const OutputError& e) {
        EXPECT_EQ(e.code(), std::error_code(EBADF, std::generic_category()));
    }
}

// Standard output of a run is line-buffered. When a line completes text that
// waits in the buffer, the stream counts the line as written even though the
// device refused it: only the error flag tells.
TEST(ReportOutputTest, RefusedLineOfALineBufferedStreamThrows) {
    const ScratchDir dir;
    const auto device = test_support::make_full_device(dir.path());
    if (!device) GTEST_SKIP() << "no full device can be made here";
    platform::UniqueFile full(std::fopen(device->string().c_str(), "w"));
    ASSERT_TRUE(full);
    ASSERT_EQ(std::setvbuf(full.get(), nullptr, _IOLBF, BUFSIZ), 0);
    ReportOutput out(full.get());
    try {
        out.write("<?xml?>");
        out.write(std::string(2000, 'x') + "\n");
        FAIL() << "no error reported";
    } catch (const OutputError& e) {
        EXPECT_EQ(e.code(), std::error_code(ENOSPC, std::generic_category()));
    }
}

// A line in pieces: with escape sequences it is one write of the same bytes
// that colouring each piece alone would give.
struct TextCase {
    const char* what;
    std::optional<TerminalColours> colours;  // nullopt: plain output
    bool use_colour;
    std::string expected;
};

const TextCase text_cases[] = {
    {"coloured pieces between plain ones", fake_colours, true, "test a ... <R>FAILED</><Y> <1.0s></>\n"},
    {"colour not in use", fake_colours, false, "test a ... FAILED <1.0s>\n"},
    {"plain output", std::nullopt, true, "test a ... FAILED <1.0s>\n"},
    {"a colour the terminal cannot show", TerminalColours{{"<R>", "<G>", ""}, "</>"}, true,
     "test a ... <R>FAILED</> <1.0s></>\n"},
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.what; }

class WriteTextTest : public testing::TestWithParam<TextCase> {};

TEST_P(WriteTextTest, WritesThePiecesAndFlushes) {
    const TextCase& c = GetParam();
    FlushedFile file;
    ReportOutput out = c.colours ? ReportOutput(file.get(), *c.colours) : ReportOutput(file.get());
    ColouredText line;
    line.plain("test a ... ")
        .coloured("FAILED", ReportColour::Red)
        .coloured(" <1.0s>", ReportColour::Yellow)
        .plain("\n");
    out.write_text(line, c.use_colour);
    EXPECT_EQ(file.flushed(), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, WriteTextTest, testing::ValuesIn(text_cases));

TEST(ReportOutputTest, EmptyTextWritesNothing) {
    FlushedFile file;
    ReportOutput out(file.get(), fake_colours);
    out.write_text(ColouredText(), true);
    EXPECT_EQ(file.flushed(), "");
}

// --- Terminal descriptions ---------------------------------------------------

// Only the system's terminfo database is searched unless a test says otherwise.
void isolate_terminfo(EnvGuard& env) {
    env.set("TERMINFO", std::nullopt);
    env.set("TERMINFO_DIRS", std::nullopt);
    env.set("HOME", "/nonexistent/kivo-test-home");
}

TEST(TerminalColoursTest, BuiltinDescriptionIsEightColourAnsi) {
    EXPECT_EQ(sequences(builtin_terminal_colours()), (Sequences{"\x1b[31m", "\x1b[32m", "\x1b[33m", "\x1b[0m"}));
}

// The system's descriptions, and tic to compile private ones, are there on
// POSIX systems only.
constexpr const char* posix_descriptions_only = "the system's terminal descriptions are on POSIX systems only";

struct EnvironmentCase {
    const char* what;
    std::optional<std::string> term;
    std::optional<std::string> msyscon;
    std::optional<TerminalColours> expected;
};

// The xterm-256color, dumb and vt100 descriptions ship with ncurses-base; the
// bytes below are what `tput setaf 1|2|3` and `tput sgr0` print for them.
const EnvironmentCase environment_cases[] = {
    {"xterm-256color", "xterm-256color", std::nullopt,
     TerminalColours{{"\x1b[31m", "\x1b[32m", "\x1b[33m"}, "\x1b(B\x1b[m"}},
    {"a description found beats MSYSCON", "xterm-256color", "mintty.exe",
     TerminalColours{{"\x1b[31m", "\x1b[32m", "\x1b[33m"}, "\x1b(B\x1b[m"}},
    // dumb can neither colour nor reset, but it is a description all the same.
    {"dumb", "dumb", std::nullopt, TerminalColours{{"", "", ""}, ""}},
    // vt100's sgr0 is "\E[m^O$<2>"; the padding is a delay, not bytes to send.
    {"vt100", "vt100", std::nullopt, TerminalColours{{"", "", ""}, "\x1b[m\x0f"}},
    {"unknown terminal", "kivo-no-such-terminal", std::nullopt, std::nullopt},
    {"unknown terminal under mintty", "kivo-no-such-terminal", "mintty.exe", builtin_terminal_colours()},
    {"TERM unset under mintty", std::nullopt, "mintty.exe", builtin_terminal_colours()},
    {"TERM empty", "", std::nullopt, std::nullopt},
    {"TERM unset, another MSYSCON", std::nullopt, "sh.exe", std::nullopt},
    {"nothing set", std::nullopt, std::nullopt, std::nullopt},
};

void PrintTo(const EnvironmentCase& c, std::ostream* os) { *os << c.what; }

class TerminalEnvironmentTest : public testing::TestWithParam<EnvironmentCase> {};

TEST_P(TerminalEnvironmentTest, ChoosesTheDescription) {
    if (platform::on_windows()) GTEST_SKIP() << posix_descriptions_only;
    const EnvironmentCase& c = GetParam();
    EnvGuard env;
    isolate_terminfo(env);
    env.set("TERM", c.term);
    env.set("MSYSCON", c.msyscon);
    EXPECT_EQ(sequences(terminal_colours_from_environment()), sequences(c.expected)) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, TerminalEnvironmentTest, testing::ValuesIn(environment_cases));

// Descriptions compiled with tic into a private directory, to pin the rules
// that the stock descriptions do not exercise.
constexpr const char* private_descriptions = R"(kivo-op|colours and only op,
	colors#8, op=\E[39;49m, setab=\E[4%p1%dm, setaf=\E[9%p1%dm,
kivo-two|two colours,
	colors#2, setab=\E[4%p1%dm, setaf=\E[3%p1%dm, sgr0=\E[0m,
kivo-nosetab|setaf without setab,
	colors#8, setaf=\E[3%p1%dm, sgr0=\E[0m,
kivo-sgr|sgr but no sgr0,
	colors#8, op=\E[39m, setab=\E[4%p1%dm, setaf=\E[3%p1%dm,
	sgr=\E[0%?%p1%t;7%;%?%p3%t;1%;m,
kivo-pad|padded sequences,
	colors#8, setab=\E[4%p1%dm, setaf=\E[3%p1%dm$<5*>, sgr0=\E[0m$<2/>,
kivo-generic|generic line without colours,
	gn, sgr0=\E[0m,
kivo-hardcopy|printing terminal with colours,
	hc, colors#8, setab=\E[4%p1%dm, setaf=\E[3%p1%dm, sgr0=\E[0m,
)";

class PrivateTerminfoTest : public testing::Test {
protected:
    void SetUp() override {
        if (platform::on_windows()) GTEST_SKIP() << posix_descriptions_only;
        if (std::system("command -v tic >/dev/null 2>&1") != 0) GTEST_SKIP() << "tic is not installed";
        auto created = platform::TempDir::create("kivo-terminfo-");
        ASSERT_TRUE(created.has_value()) << created.error().message();
        dir_.emplace(std::move(created).value());
        const std::filesystem::path source = dir_->path() / "kivo.src";
        std::ofstream(source) << private_descriptions;
        const std::string command = "tic -o '" + dir_->path().string() + "' '" + source.string() + "' >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    std::optional<platform::TempDir> dir_;
};

struct PrivateCase {
    const char* term;
    TerminalColours expected;
};

TEST_F(PrivateTerminfoTest, ReadsTheDescriptionNamedByTerm) {
    const PrivateCase cases[] = {
        // Neither sgr0 nor sgr: the reset falls back to op.
        {"kivo-op", {{"\x1b[91m", "\x1b[92m", "\x1b[93m"}, "\x1b[39;49m"}},
        // Colour n needs colors > n: two colours leave only red.
        {"kivo-two", {{"\x1b[31m", "", ""}, "\x1b[0m"}},
        {"kivo-nosetab", {{"", "", ""}, "\x1b[0m"}},
        // sgr comes before op, expanded with every attribute off.
        {"kivo-sgr", {{"\x1b[31m", "\x1b[32m", "\x1b[33m"}, "\x1b[0m"}},
        {"kivo-pad", {{"\x1b[31m", "\x1b[32m", "\x1b[33m"}, "\x1b[0m"}},
        // Marked generic or hardcopy: unfit to drive a screen, but readable
        // descriptions whose capabilities hold as in any other.
        {"kivo-generic", {{"", "", ""}, "\x1b[0m"}},
        {"kivo-hardcopy", {{"\x1b[31m", "\x1b[32m", "\x1b[33m"}, "\x1b[0m"}},
    };
    EnvGuard env;
    isolate_terminfo(env);
    env.set("MSYSCON", std::nullopt);
    env.set("TERMINFO", dir_->path().string());
    for (const PrivateCase& c : cases) {
        env.set("TERM", c.term);
        EXPECT_EQ(sequences(terminal_colours_from_environment()), sequences(c.expected)) << c.term;
    }
    // The system database stays reachable.
    env.set("TERM", "xterm-256color");
    EXPECT_EQ(sequences(terminal_colours_from_environment()),
              (Sequences{"\x1b[31m", "\x1b[32m", "\x1b[33m", "\x1b(B\x1b[m"}));
}

// A readable description is the one used, even when it cannot colour, and
// even when it is of a kind that cannot drive a screen: MSYSCON is only for a
// terminal without a description.
TEST_F(PrivateTerminfoTest, GenericDescriptionBeatsMsyscon) {
    EnvGuard env;
    isolate_terminfo(env);
    env.set("MSYSCON", "mintty.exe");
    env.set("TERMINFO", dir_->path().string());
    env.set("TERM", "kivo-generic");
    EXPECT_EQ(sequences(terminal_colours_from_environment()), (Sequences{"", "", "", "\x1b[0m"}));
}

TEST_F(PrivateTerminfoTest, SearchesTerminfoDirs) {
    EnvGuard env;
    isolate_terminfo(env);
    env.set("MSYSCON", std::nullopt);
    env.set("TERMINFO_DIRS", "/nonexistent/kivo-terminfo:" + dir_->path().string());
    env.set("TERM", "kivo-two");
    EXPECT_EQ(sequences(terminal_colours_from_environment()), (Sequences{"\x1b[31m", "", "", "\x1b[0m"}));
    // Without the private directory the name is unknown again.
    env.set("TERMINFO_DIRS", std::nullopt);
    EXPECT_EQ(sequences(terminal_colours_from_environment()), std::nullopt);
}

// --- The handle of a run -------------------------------------------------------

struct HandleCase {
    const char* what;
    std::optional<std::string> term;
    std::optional<std::string> msyscon;
    bool console;              // the console's handle where there is a console
    std::string red_word;      // what write_coloured("word", Red) writes
};

// "kivo-made" is a description made in a private directory that TERMINFO
// names, found by the platform's own search on every platform.
const HandleCase handle_cases[] = {
    {"a description", "kivo-made", std::nullopt, false, "\x1b[31mword\x1b[0m"},
    {"a description beats MSYSCON", "kivo-made", "mintty.exe", false, "\x1b[31mword\x1b[0m"},
    {"MSYSCON for a terminal without a description", "kivo-no-such-terminal", "mintty.exe", false,
     "\x1b[31mword\x1b[0m"},
    {"MSYSCON with TERM unset", std::nullopt, "mintty.exe", false, "\x1b[31mword\x1b[0m"},
    {"no description", "kivo-no-such-terminal", std::nullopt, true, "word"},
    {"TERM empty", "", std::nullopt, true, "word"},
    {"another MSYSCON", std::nullopt, "sh.exe", true, "word"},
    {"nothing set", std::nullopt, std::nullopt, true, "word"},
};

void PrintTo(const HandleCase& c, std::ostream* os) { *os << c.what; }

class ReportOutputHandleTest : public testing::TestWithParam<HandleCase> {};

TEST_P(ReportOutputHandleTest, FollowsTheEnvironment) {
    const HandleCase& c = GetParam();
    ScratchDir dir("kivo-output-dir-");
    std::filesystem::create_directories(dir.path() / "k");
    std::ofstream(dir.path() / "k" / "kivo-made", std::ios::binary) << test_support::full_description().bytes();
    EnvGuard env;
    isolate_terminfo(env);
    env.set("TERMINFO", dir.path().string());
    env.set("TERM", c.term);
    env.set("MSYSCON", c.msyscon);

    FlushedFile file;
    ReportOutput out = report_output_from_environment(file.get());
    // Without a console the last step is plain output, which cannot colour.
    const bool console = c.console && has_console;
    EXPECT_EQ(out.is_console_handle(), console) << c.what;
    EXPECT_EQ(out.is_terminal_handle(), !c.console || has_console) << c.what;
    // The console's handle adds no bytes: the tests' standard output is no
    // console, so its colour commands do nothing either.
    out.write_coloured("word", ReportColour::Red, true);
    EXPECT_EQ(file.flushed(), c.red_word) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, ReportOutputHandleTest, testing::ValuesIn(handle_cases));

// Every way the writers colour goes through the console's handle without a
// byte of its own, in order, flushed; here standard output is no console.
TEST(ConsoleHandleTest, AddsNoBytesToAFile) {
    if (!has_console) GTEST_SKIP() << "only Windows has the console's colour handle";
    const platform::ConsoleColours console = platform::ConsoleColours::of_standard_output();
    if (console.is_console()) GTEST_SKIP() << "standard output is a console";
    FlushedFile file;
    ReportOutput out(file.get(), console);
    ASSERT_TRUE(out.is_console_handle());
    out.write("test a ... ");
    out.write_coloured("ok", ReportColour::Green, true);
    ColouredText line;
    line.plain("\ntest b ... ").coloured("FAILED", ReportColour::Red).coloured(" <9.0s>", ReportColour::Yellow);
    out.write_text(line, true);
    out.write_text(ColouredText().plain("\n").coloured("ok", ReportColour::Green), false);
    EXPECT_EQ(file.flushed(), "test a ... ok\ntest b ... FAILED <9.0s>\nok");
}

// --- Use of colour -----------------------------------------------------------

struct ColourCase {
    const char* what;
    ColorChoice choice;
    bool no_capture;
    bool terminal;
    std::map<std::string, std::string> env;
    bool expected;
};

const ColourCase colour_cases[] = {
    {"auto on a terminal", ColorChoice::Auto, false, true, {}, true},
    {"auto into a pipe", ColorChoice::Auto, false, false, {}, false},
    {"auto without capture", ColorChoice::Auto, true, true, {}, false},
    {"NO_COLOR on a terminal", ColorChoice::Auto, false, true, {{"NO_COLOR", "1"}}, false},
    {"NO_COLOR empty", ColorChoice::Auto, false, true, {{"NO_COLOR", ""}}, true},
    {"CLICOLOR_FORCE into a pipe", ColorChoice::Auto, false, false, {{"CLICOLOR_FORCE", "1"}}, true},
    {"CLICOLOR_FORCE empty", ColorChoice::Auto, false, false, {{"CLICOLOR_FORCE", ""}}, true},
    {"CLICOLOR_FORCE of 0", ColorChoice::Auto, false, false, {{"CLICOLOR_FORCE", "0"}}, false},
    {"CLICOLOR_FORCE without capture", ColorChoice::Auto, true, false, {{"CLICOLOR_FORCE", "1"}}, false},
    {"NO_COLOR beats CLICOLOR_FORCE",
     ColorChoice::Auto,
     false,
     true,
     {{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", "1"}},
     false},
    {"always beats NO_COLOR", ColorChoice::Always, true, false, {{"NO_COLOR", "1"}}, true},
    {"never beats CLICOLOR_FORCE", ColorChoice::Never, false, true, {{"CLICOLOR_FORCE", "1"}}, false},
};

void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.what; }

class UseColourTest : public testing::TestWithParam<ColourCase> {};

TEST_P(UseColourTest, FollowsTheChoiceAndTheConventions) {
    const ColourCase& c = GetParam();
    const EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
        const auto found = c.env.find(std::string(name));
        return found == c.env.end() ? std::nullopt : std::optional(found->second);
    };
    EXPECT_EQ(use_colour(c.choice, c.no_capture, c.terminal, env::read_colour_conventions(env)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, UseColourTest, testing::ValuesIn(colour_cases));

TEST(StdoutIsTerminalTest, LeavesErrnoAlone) {
    errno = EDOM;
    (void)stdout_is_terminal();
    EXPECT_EQ(errno, EDOM);
}

}  // namespace
}  // namespace runner
