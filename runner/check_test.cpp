/*
 * Makes the checks of check.hpp fail and compares the message carried by TestFailure, and the
 * report in the captured output, with exact texts. Failing bodies go through run_captured, which
 * turns the thrown failure into a Caught value, while the diagnostic forms are also tested
 * directly. Notes that explain a mismatch travel apart from the message and are fetched with
 * take_failure_notes. What depends on the first report of a process, or on the environment, runs
 * in a child process that reports back by its exit code.
 */
#include "runner/check.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <ostream>
#include <string>
#include <thread>

#include "runner/core/capture.hpp"
#include "runner/platform/platform.hpp"
#include "runner/platform/system.hpp"
#include "runner/run/options.hpp"
#include "runner/testing/call_place.hpp"
#include "runner/testing/env_guard.hpp"

// Found by name in a backtrace, so it must keep a frame of its own.
namespace runner_check_test {
[[gnu::noinline]] void backtrace_probe() {
    // The condition is constant, so a call never returns normally: it ends in a TestFailure with
    // this frame on the stack.
    runner::check(false, "probe failed");
    // Keeps the call above out of tail position, so this frame stays.
    asm volatile("" ::: "memory");
}
}  // namespace runner_check_test

namespace {

using runner::Bytes;
namespace test_support = runner::test_support;

// An OS error as reports show it. POSIX names the numbers below alike
// everywhere; on Windows they are the system's own errors, whose text
// depends on the system's language, so only the form is fixed there.
struct OsError {
    // A number of the platform's own, since the tests pair it with std::system_category.
    int code;
    std::string text;
};
// On POSIX the wording is spelled out, so the reports are held to a fixed text: EIO, which is 5 on
// Linux, gives "Input/output error (os error 5)". On Windows the text comes from the same category
// that the tested error_code uses.
OsError os_error(int posix_code, const char* posix_text, int windows_code) {
    if (!runner::platform::on_windows()) {
        return {posix_code, std::string(posix_text) + " (os error " + std::to_string(posix_code) + ")"};
    }
    return {windows_code,
            std::system_category().message(windows_code) + " (os error " + std::to_string(windows_code) + ")"};
}
const OsError file_missing = os_error(ENOENT, "No such file or directory", 2);  // ERROR_FILE_NOT_FOUND
const OsError io_failed = os_error(EIO, "Input/output error", 1117);           // ERROR_IO_DEVICE
const OsError no_access = os_error(EACCES, "Permission denied", 5);            // ERROR_ACCESS_DENIED

// The pointer to backtraces after the first report, only where there are
// backtraces to point to.
const std::string backtrace_note =
    runner::platform::on_windows()
        ? ""
        : "note: run with `KIVO_TEST_BACKTRACE=1` environment variable to display a backtrace\n";

// Runs `body` with the calling thread's output captured; returns what the
// failure message was (empty when nothing failed) and everything printed.
struct Caught {
    // Kept apart from the message, so that a failure with an empty message still counts as one.
    bool failed = false;
    std::string message;
    std::string output;
};

// Body may throw nothing but TestFailure: any other exception would pass by end_thread_capture.
// Both capture calls apply to the calling thread, so a test that needs a named or unnamed thread
// calls this function on that thread.
Caught run_captured(const std::function<void()>& body) {
    const runner::OutputCapture capture;
    runner::begin_thread_capture();
    Caught caught;
    try {
        body();
    } catch (const runner::TestFailure& failure) {
        caught.failed = true;
        // Copied out here because the exception object ends with its handler.
        caught.message = failure.message();
    }
    // Read only after the handler is done: the report enters the captured output once the test's
    // stack has unwound, and what destructors printed on the way has to be included too.
    caught.output = runner::end_thread_capture();
    return caught;
}

// One failing check and the whole message it must give. The label becomes part of the test's name.
struct MessageCase {
    const char* label;
    std::function<void()> check;
    std::string expected;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MessageCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.label; }

class MessageForm : public testing::TestWithParam<MessageCase> {};

TEST_P(MessageForm, FailureCarriesTheExactMessage) {
    const Caught caught = run_captured(GetParam().check);
    // Stops here when the check passed, as the comparisons below would then only repeat that
    // nothing failed.
    ASSERT_TRUE(caught.failed);
    EXPECT_EQ(caught.message, GetParam().expected);
    // The report repeats the message on a line of its own.
    EXPECT_NE(caught.output.find(":\n" + GetParam().expected + "\n"), std::string::npos) << caught.output;
}

// The last argument names each test by its label, so labels must be unique and made of letters,
// digits and underscores, as googletest requires. The expected texts are compared whole, so a
// changed label, space or line feed in a check's message has to be changed here as well.
INSTANTIATE_TEST_SUITE_P(
    Checks, MessageForm,
    testing::Values(
        MessageCase{"condition_text", [] { runner::check(false, "stderr should contain 'x', got: y"); },
                    "stderr should contain 'x', got: y"},
        MessageCase{"controls_written_out",
                    [] {
                        runner::check(false,
                                      "got: \x1b]0;title\x07\xC2\x9B"
                                      "2J\x1b"
                                      "c\r\n\tnext line");
                    },
                    "got: \\u{1b}]0;title\\u{7}\\u{9b}2J\\u{1b}c\\r\n\tnext line"},
        MessageCase{"condition_callable", [] { runner::check(1 + 1 == 3, [] { return std::string("made late"); }); },
                    "made late"},
        MessageCase{"eq_integers", [] { runner::check_eq(2 + 2, 5); },
                    "assertion `left == right` failed\n  left: 4\n right: 5"},
        MessageCase{"eq_negative", [] { runner::check_eq(-3, 3); },
                    "assertion `left == right` failed\n  left: -3\n right: 3"},
        MessageCase{"eq_bool", [] { runner::check_eq(true, false); },
                    "assertion `left == right` failed\n  left: true\n right: false"},
        MessageCase{"eq_with_message", [] { runner::check_eq(1, 2, "exit code of list"); },
                    "assertion `left == right` failed: exit code of list\n  left: 1\n right: 2"},
        MessageCase{"eq_bytes",
                    [] {
                        // An empty list is the special case in Debug<Bytes>::size, which must
                        // still count the two brackets.
                        runner::check_eq(Bytes{1, 2, 255}, Bytes{});
                    },
                    "assertion `left == right` failed\n  left: [1, 2, 255]\n right: []"},
        MessageCase{"eq_text_escaped",
                    [] { runner::check_eq(std::string("say \"hi\"\n"), std::string("tab\there\\")); },
                    "assertion `left == right` failed\n  left: \"say \\\"hi\\\"\\n\"\n right: \"tab\\there\\\\\""},
        MessageCase{"expect_result",
                    [] {
                        // The Expected type is spelled out because expect deduces T and E from its
                        // argument, and a bare `unexpected` value would give it neither.
                        runner::expect(runner::Expected<int, std::string>(
                                           runner::unexpected(std::string("could not start: no such tool"))),
                                       "failed to run live.sh list");
                    },
                    "failed to run live.sh list: could not start: no such tool"},
        MessageCase{"expect_expected_error_code",
                    [] {
                        // Reaches the error_text overload for error_code, whereas the row before
                        // uses the one for strings.
                        runner::expect(runner::Expected<int, std::error_code>(runner::unexpected(
                                           std::error_code(file_missing.code, std::system_category()))),
                                       "failed to run live.sh list");
                    },
                    "failed to run live.sh list: " + file_missing.text},
        MessageCase{
            "expect_error_code",
            [] { runner::expect(std::error_code(file_missing.code, std::system_category()), "failed to read golden"); },
            "failed to read golden: " + file_missing.text},
        MessageCase{
            "unwrap_result",
            [] { runner::unwrap(runner::Expected<int, std::string>(runner::unexpected(std::string("bad thing")))); },
            "called `unwrap` on a result holding an error: bad thing"},
        MessageCase{"unwrap_void_error_code",
                    [] {
                        // With void as the value type, unwrap has no value to return and leaves
                        // out its return statement, but must still report the error.
                        runner::unwrap(runner::Expected<void, std::error_code>(
                            runner::unexpected(std::error_code(io_failed.code, std::system_category()))));
                    },
                    "called `unwrap` on a result holding an error: " + io_failed.text},
        MessageCase{"eq_lazy_message", [] { runner::check_eq(1, 2, [] { return std::string("made on failure"); }); },
                    "assertion `left == right` failed: made on failure\n  left: 1\n right: 2"},
        MessageCase{"unwrap_error_code",
                    [] { runner::unwrap(std::error_code(no_access.code, std::system_category())); },
                    "called `unwrap` on a result holding an error: " + no_access.text},
        MessageCase{"unwrap_absent", [] { runner::unwrap(std::optional<int>()); },
                    "called `unwrap` on an absent value"}),
    [](const testing::TestParamInfo<MessageCase>& row) { return row.param.label; });

// The counterpart of the table above: no check here may throw, print or call its message callable.
TEST(Checks, HoldingChecksPassValuesThroughAndBuildNoMessage) {
    // Both callables set this flag, so it stays false only if neither check_eq nor check asked for
    // its text.
    bool message_built = false;
    const Caught caught = run_captured([&] {
        runner::check(true, [&] {
            message_built = true;
            return std::string("unused");
        });
        runner::check_eq(Bytes{7}, Bytes{7});
        runner::check_eq(std::string("same"), std::string("same"), "never shown");
        runner::check_eq(1, 1, [&] {
            message_built = true;
            return std::string("unused");
        });
        // Compared inside the body, since the unwrapped values exist only here.
        EXPECT_EQ(runner::expect(runner::Expected<int, std::string>(7), "unused"), 7);
        EXPECT_EQ(runner::unwrap(runner::Expected<std::string, std::error_code>(std::string("v"))), "v");
        EXPECT_EQ(runner::unwrap(std::optional<int>(3)), 3);
        runner::expect(std::error_code(), "unused");
        runner::unwrap(std::error_code());
    });
    // Prints the message if something did fail, which tells which of the many checks it was.
    EXPECT_FALSE(caught.failed) << caught.message;
    EXPECT_FALSE(message_built);
    EXPECT_EQ(caught.output, "");
}

// A pair of types whose mismatch has more to say than the two forms.
struct Span {
    int begin;
    int end;
    // check_eq decides by this operator, so equal spans never get as far as their notes.
    friend bool operator==(const Span&, const Span&) = default;
};

}  // namespace

// A specialisation has to be declared in a namespace that encloses the template's own, so the
// unnamed namespace is closed before this one and the next, and reopened after them. Both must
// also come before the first check_eq on spans, which would otherwise use the primary templates.
template <>
struct runner::Debug<Span> {
    // There is no size or append here, so SizedDebugForm does not hold and SideForm makes the text
    // at once. Span{1, 3} becomes "1..3".
    static std::string format(const Span& span) { return std::to_string(span.begin) + ".." + std::to_string(span.end); }
};
template <>
struct runner::MismatchNotes<Span, Span> {
    // The signature has to accept (left, right) as check_eq passes them: add_mismatch_notes tests
    // for a callable explain, and one that does not fit is passed over without a compile error.
    static std::string explain(const Span& left, const Span& right) {
        // A negative beginning selects a text with control characters, which takes
        // hand_over_failure_notes through visible_controls. This text ends in a line feed and the
        // other two do not, yet the test expects exactly one at the end of each.
        if (left.begin < 0) return "note: the tool said \x1b[2J\x1b]0;title\x07\n";
        return left.begin == right.begin ? "note: the ends differ" : "note: the beginnings differ";
    }
};

namespace {

// A failed equality of values that explain their mismatch hands the notes
// to the runner, not to the message; a check that holds, or of values that
// explain nothing, hands over none.
TEST(Checks, MismatchNotesGoToTheFailureNotes) {
    // Drops whatever earlier tests left, so that the first row sees only its own notes.
    runner::take_failure_notes();
    const struct {
        const char* label;
        std::function<void()> check;
        std::string message;
        std::string notes;
    } rows[] = {
        {"explained",
         [] {
             runner::check_eq(Span{1, 2}, Span{1, 3});
         },
         "assertion `left == right` failed\n  left: 1..2\n right: 1..3", "note: the ends differ\n"},
        {"explained with a message",
         [] {
             runner::check_eq(Span{0, 2}, Span{1, 2}, "spans");
         },
         "assertion `left == right` failed: spans\n  left: 0..2\n right: 1..2", "note: the beginnings differ\n"},
        {"explained with control characters",
         [] {
             runner::check_eq(Span{-1, 2}, Span{1, 2});
         },
         "assertion `left == right` failed\n  left: -1..2\n right: 1..2",
         "note: the tool said \\u{1b}[2J\\u{1b}]0;title\\u{7}\n"},
        {"holding",
         [] {
             // Runs after rows that did hand over notes, so its empty expectation also shows that
             // taking the notes clears them.
             runner::check_eq(Span{1, 2}, Span{1, 2});
         },
         "", ""},
        {"nothing to explain", [] { runner::check_eq(1, 2); }, "assertion `left == right` failed\n  left: 1\n right: 2",
         ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const Caught caught = run_captured(row.check);
        EXPECT_EQ(caught.message, row.message);
        // "differ" stands in the notes of the first two rows and in none of the messages, so
        // finding it here would mean that notes had leaked into the output.
        EXPECT_EQ(caught.output.find("differ"), std::string::npos) << caught.output;
        // Taken in every round, the holding row included, so that no row's notes reach the next.
        EXPECT_EQ(runner::take_failure_notes(), row.notes);
    }
}

struct QuotedCase {
    // A std::string and not a C string, because one case holds a NUL: with its length of 7 given,
    // "nul\0end" is kept whole, where a plain literal would stop after "nul".
    std::string text;
    std::string expected;
};

TEST(DebugForm, QuotedTextEscapesQuotesBackslashesAndControls) {
    const QuotedCase cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"a\"b", "\"a\\\"b\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"\n\r\t", "\"\\n\\r\\t\""},
        {std::string("nul\0end", 7), "\"nul\\0end\""},
        {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        // The C1 controls U+0080 to U+009F; their neighbours U+00A0 and U+007E
        // stay as they are, and so does a lead byte without its follower.
        {"\xc2\x80|\xc2\x85|\xc2\x9b|\xc2\x9f", "\"\\u{80}|\\u{85}|\\u{9b}|\\u{9f}\""},
        {"\xc2\xa0~", "\"\xc2\xa0~\""},
        {"end\xc2", "\"end\xc2\""},
    };
    for (const auto& c : cases) {
        // Unlike the clean-up in fail, the quoted form also writes out line feed and tab, so a
        // value in a message stays on one line.
        EXPECT_EQ(runner::debug_quoted(c.text), c.expected) << c.expected;
    }
}

TEST(DebugForm, IntegersAndByteLists) {
    EXPECT_EQ(runner::debug_form(0), "0");
    EXPECT_EQ(runner::debug_form(-101), "-101");
    // The largest 64-bit unsigned value, which would show as -1 if the form went through a signed
    // type.
    EXPECT_EQ(runner::debug_form(std::uint64_t{18446744073709551615u}), "18446744073709551615");
    EXPECT_EQ(runner::debug_form(Bytes{}), "[]");
    EXPECT_EQ(runner::debug_form(Bytes{0, 10, 255}), "[0, 10, 255]");
    // Crosses both steps in digit count, 9 to 10 and 99 to 100. The size is 2 * 4 for brackets and
    // separators plus 1 + 2 + 3 + 1 digits, 15 in all.
    EXPECT_EQ(runner::debug_form(Bytes{9, 99, 100, 1}), "[9, 99, 100, 1]");
    // The size it announces for messages built around it is its length.
    Bytes every_value;
    std::string expected = "[";
    // The counter is wider than a byte, since a std::uint8_t would wrap to 0 and never reach 256.
    for (unsigned value = 0; value < 256; ++value) {
        every_value.push_back(static_cast<std::uint8_t>(value));
        expected += (value == 0 ? "" : ", ") + std::to_string(value);
    }
    expected += ']';
    EXPECT_EQ(runner::debug_form(every_value), expected);
    // Here that is 2 * 256 for brackets and separators plus 10 * 1 + 90 * 2 + 156 * 3 digits, 1170
    // in all. append resizes the text to this size and then writes through a pointer, so a size
    // too small would make it write past the end.
    EXPECT_EQ(runner::Debug<Bytes>::size(every_value), expected.size());
    // Two brackets and no separator: the general sum, 2 * 0, would give 0.
    EXPECT_EQ(runner::Debug<Bytes>::size(Bytes{}), 2u);
    EXPECT_EQ(runner::debug_form(std::string_view("x")), "\"x\"");
}

TEST(FailureReport, HasTheThreadTheLocationAndTheMessage) {
    std::string output;
    std::uint64_t tid = 0;
    unsigned line = 0;
    // A thread of its own can be named without renaming the one that runs the tests. The join
    // makes the values it wrote readable afterwards.
    std::thread([&] {
        runner::set_current_thread_name("report_probe");
        tid = runner::platform::os_thread_id();
        const auto failing = [&] {
            // The check has to stay on the very next line and at its present indentation: the
            // expected line is taken from here, and the expected column counts the spaces before
            // the call.
            line = __LINE__ + 1;
            runner::check_eq(1, 2, "counts differ");
        };
        output = run_captured(failing).output;
    }).join();

    // g++ locates a call at its opening parenthesis, column 29 above; clang
    // at the start of the call, column 13.
    const int column = runner::test_support::calls_placed_at_expression_start ? 13 : 29;
    const std::string head = "\nthread 'report_probe' (" + std::to_string(tid) +
                             ") panicked at runner/check_test.cpp:" + std::to_string(line) + ":" +
                             std::to_string(column) +
                             ":\nassertion `left == right` failed: counts differ\n  left: 1\n right: 2\n";
    // The rest is cut off at the length of the head, so it only has a meaning once the head itself
    // matches.
    ASSERT_EQ(output.substr(0, head.size()), head);
    // Whether the one-time note follows depends on earlier reports of this
    // process; either way nothing else may.
    const std::string rest = output.substr(head.size());
    EXPECT_TRUE(rest.empty() || rest == backtrace_note) << rest;
}

// What the test prints while it unwinds, such as a note from a destructor,
// follows the report of the failure that unwound it.
TEST(FailureReport, ComesBeforeWhatTheTestPrintsWhileUnwinding) {
    struct NotesOnTheWayOut {
        ~NotesOnTheWayOut() { std::cerr << "note: cleaned up\n"; }
    };
    const Caught caught = run_captured([] {
        std::cout << "printed first\n";
        // Made before the failure, so its destructor runs while the exception unwinds and prints
        // before the capture ends.
        const NotesOnTheWayOut notes;
        runner::fail("boom");
    });
    ASSERT_TRUE(caught.failed);
    EXPECT_EQ(caught.message, "boom");
    // The first line feed ends the printed line, and the second is the empty line that opens each
    // report.
    EXPECT_EQ(caught.output.rfind("printed first\n\nthread '", 0), 0u) << caught.output;
    const std::size_t report = caught.output.find(":\nboom\n");
    ASSERT_NE(report, std::string::npos) << caught.output;
    EXPECT_TRUE(caught.output.ends_with("note: cleaned up\n")) << caught.output;
    // "note: cleaned up" and its line feed are 17 characters. As find gives the first occurrence,
    // a match at the very end also shows that the note was printed only once.
    EXPECT_EQ(caught.output.find("note: cleaned up"), caught.output.size() - 17) << caught.output;
}

TEST(FailureReport, UnnamedThreadIsShownAsUnnamed) {
    std::string output;
    // A new thread that never calls set_current_thread_name, as the test's own thread may have a
    // name.
    std::thread([&] { output = run_captured([] { runner::fail("x"); }).output; }).join();
    EXPECT_EQ(output.rfind("\nthread '<unnamed>' (", 0), 0u) << output;
}

// The following run in a fresh process (a re-executed death-test child), so
// that no report has been written before and the environment can be set.

[[noreturn]] void exit_with(bool ok, const std::string& diagnostic) {
    if (!ok) {
        // Goes to the child's standard error, which googletest shows when the exit code is not the
        // expected one.
        std::fputs(diagnostic.c_str(), stderr);
    }
    std::fflush(stderr);
    // _Exit runs no destructors and no exit handlers, and need not flush streams, hence the flush
    // before it.
    std::_Exit(ok ? 0 : 1);
}

class FreshProcess : public testing::Test {
protected:
    // "threadsafe" starts the test program anew for the child, where "fast" would only fork and
    // inherit the record of reports already written. googletest restores its flags after each
    // test, so other tests keep their style.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Both reports must come from the same child, as the note is given once per process. On Windows
// the note is empty, and both reports then end right after their message.
TEST_F(FreshProcess, NoteFollowsOnlyTheFirstReport) {
    EXPECT_EXIT(
        {
            test_support::EnvGuard env;
            env.set("KIVO_TEST_BACKTRACE", std::nullopt);
            const std::string first = run_captured([] { runner::fail("first"); }).output;
            const std::string second = run_captured([] { runner::fail("second"); }).output;
            const bool ok = first.ends_with("\nfirst\n" + backtrace_note) && second.ends_with("\nsecond\n");
            exit_with(ok, "first:[" + first + "]\nsecond:[" + second + "]\n");
        },
        testing::ExitedWithCode(0), "");
}

// Windows builds have no backtrace; the report says so in its place.
const std::string backtrace_frame = runner::platform::on_windows()
                                        ? "stack backtrace:\nbacktraces are not available on Windows\n"
                                        : ": runner_check_test::backtrace_probe()\n";

// The frame is searched for from the start of the heading's match, not from its end, because the
// Windows text begins with "stack backtrace:" itself. Starting there also keeps a name earlier in
// the report from counting.
TEST_F(FreshProcess, BacktraceNamesTheFailingFunction) {
    EXPECT_EXIT(
        {
            test_support::EnvGuard env;
            env.set("KIVO_TEST_BACKTRACE", "1");
            const std::string report = run_captured(runner_check_test::backtrace_probe).output;
            const auto trace = report.find("\nprobe failed\nstack backtrace:\n");
            const std::string frame = backtrace_frame;
            const bool ok = trace != std::string::npos && report.find(frame, trace) != std::string::npos &&
                            report.find("note: run with") == std::string::npos;
            exit_with(ok, report);
        },
        testing::ExitedWithCode(0), "");
}

// "0" must act like an unset variable: the report ends with the note directly after the message,
// which leaves no room for a backtrace.
TEST_F(FreshProcess, BacktraceSettingOfZeroKeepsTheNote) {
    EXPECT_EXIT(
        {
            test_support::EnvGuard env;
            env.set("KIVO_TEST_BACKTRACE", "0");
            const std::string report = run_captured([] { runner::fail("zero"); }).output;
            exit_with(report.ends_with("\nzero\n" + backtrace_note), report);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
