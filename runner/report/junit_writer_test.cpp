/*
 * Runs JunitWriter against an in-memory stream and checks the XML it leaves there: byte for byte
 * against expected documents, through xmllint for well-formedness, and through XPath for the
 * values a parser reads back. Most tests hand a list of steps to drive_run and look at the stream
 * once it returns. Two call the writer directly, in the order run start, results, run end, so that
 * they can read the stream between calls or fill the RunState themselves. The fixture gives each
 * test its own stream, output and writer.
 */
#include "runner/report/junit_writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "runner/testing/report_driver.hpp"

namespace runner {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test_support::bytes_text;
using test_support::drive_run;
using test_support::every_result;
using test_support::make_record;
using test_support::MemoryStream;
using test_support::RunShape;
using test_support::Step;
using test_support::xmllint;
using test_support::xpath_string;

// No line feed belongs here: the document follows the declaration on the same line, and the only
// line feed comes at the very end.
constexpr std::string_view declaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";

// The document goes in on standard input ("-"), and --noout keeps xmllint from printing it back,
// so the exit code and the error text are what counts. A failure does not stop the calling test,
// whose later checks still run.
void expect_well_formed(const std::string& document) {
    const auto check = xmllint({"--noout", "-"}, document);
    EXPECT_EQ(check.exit_code, 0) << bytes_text(check.err) << "\n" << document;
}

// The order of the members matters: the output is built on the stream and the writer keeps a
// reference to the output, so each must be constructed after, and destroyed before, the one it
// uses.
class JunitReporterTest : public testing::Test {
protected:
    MemoryStream stream;
    ReportOutput out{stream.get()};
    JunitWriter writer{out};
};

// --- whole documents -------------------------------------------------------

struct DocumentCase {
    std::string label;
    // A step points to its record rather than holding it, so the record must outlive the run.
    std::vector<Step> steps;
    RunShape shape;
    bool success;
    // Without the declaration and the closing line feed, which the test adds.
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the label in place of the struct's
// raw bytes.
void PrintTo(const DocumentCase& c, std::ostream* os) { *os << c.label; }

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class JunitDocument : public JunitReporterTest, public testing::WithParamInterface<DocumentCase> {};

// The exact comparison pins order and spacing, even the space before the suite tag's closing
// bracket. The xmllint check then guards the table itself, where a malformed expected text could
// otherwise match malformed output.
TEST_P(JunitDocument, WritesTheWholeDocumentOnOneLine) {
    const DocumentCase& c = GetParam();
    const auto run = drive_run(writer, c.steps, c.shape);
    EXPECT_EQ(run.success, c.success);
    const std::string text = stream.text();
    EXPECT_EQ(text, std::string(declaration) + c.expected + "\n");
    expect_well_formed(text);
}

// An ignored test is counted but gets no testcase: 2 passed, 4 failed and 1 ignored make tests="7"
// with six elements. A time limit counts as a failure. Times are in seconds without trailing
// zeros, so 1.5 ms reads 0.0015. Each line of output has its own CDATA section, joined by &#xA;
// outside them, because a reference inside CDATA is not decoded; "hello" and a line feed thus give
// a second, empty section. The filtered-out count, the seed and the run time appear nowhere.
INSTANTIATE_TEST_SUITE_P(
    Runs, JunitDocument,
    testing::Values(
        // Untimed: every time is 0. A passed test's output stays out without
        // --show-output, a time-limited test's always.
        DocumentCase{
            "untimed_without_show_output", every_result(false),
            RunShape{.show_output = false, .filtered_out = 7, .shuffle_seed = std::nullopt, .run_time = 410ms}, false,
            R"(<testsuites><testsuite name="test" package="test" id="0" errors="0" failures="4" tests="7" skipped="1" >)"
            R"(<testcase classname="integration" name="passes" time="0"/>)"
            R"(<testcase classname="integration" name="passes_quietly" time="0"/>)"
            R"(<testcase classname="integration" name="fails" time="0"><failure type="assert"/><system-out>)"
            R"(<![CDATA[]]>&#xA;<![CDATA[thread 'fails' (7) panicked at tests/x.cpp:3:5:]]>&#xA;<![CDATA[boom]]>&#xA;<![CDATA[]]>)"
            R"(</system-out></testcase>)"
            R"(<testcase classname="integration" name="fails_silently" time="0"><failure type="assert"/></testcase>)"
            R"(<testcase classname="integration" name="fails_with_message" time="0">)"
            R"(<failure message="panicked after reporting success" type="assert"/>)"
            R"(<system-out><![CDATA[out]]></system-out></testcase>)"
            R"(<testcase classname="integration" name="too_slow" time="0"><failure type="timeout"/></testcase>)"
            R"(<system-out/><system-err/></testsuite></testsuites>)"},
        DocumentCase{
            "timed_with_show_output", every_result(true, "not today"),
            RunShape{.show_output = true, .filtered_out = 7, .shuffle_seed = 42, .run_time = std::nullopt}, false,
            R"(<testsuites><testsuite name="test" package="test" id="0" errors="0" failures="4" tests="7" skipped="1" >)"
            R"(<testcase classname="integration" name="passes" time="0.0015"><system-out>)"
            R"(<![CDATA[hello]]>&#xA;<![CDATA[]]></system-out></testcase>)"
            R"(<testcase classname="integration" name="passes_quietly" time="2"/>)"
            R"(<testcase classname="integration" name="fails" time="0.4123456"><failure type="assert"/><system-out>)"
            R"(<![CDATA[]]>&#xA;<![CDATA[thread 'fails' (7) panicked at tests/x.cpp:3:5:]]>&#xA;<![CDATA[boom]]>&#xA;<![CDATA[]]>)"
            R"(</system-out></testcase>)"
            R"(<testcase classname="integration" name="fails_silently" time="0"><failure type="assert"/></testcase>)"
            R"(<testcase classname="integration" name="fails_with_message" time="0.03">)"
            R"(<failure message="panicked after reporting success" type="assert"/>)"
            R"(<system-out><![CDATA[out]]></system-out></testcase>)"
            R"(<testcase classname="integration" name="too_slow" time="1.2"><failure type="timeout"/></testcase>)"
            R"(<system-out/><system-err/></testsuite></testsuites>)"},
        DocumentCase{
            "nothing_selected",
            {},
            RunShape{.show_output = false, .filtered_out = 14, .shuffle_seed = std::nullopt, .run_time = 1ms},
            true,
            R"(<testsuites><testsuite name="test" package="test" id="0" errors="0" failures="0" tests="0" skipped="0" >)"
            R"(<system-out/><system-err/></testsuite></testsuites>)"},
        DocumentCase{
            "only_ignored",
            {{&test_support::records::skipped, RunResult::ignored(std::nullopt), std::nullopt, "x"}},
            RunShape{.show_output = true, .filtered_out = 13, .shuffle_seed = std::nullopt, .run_time = 1ms},
            true,
            R"(<testsuites><testsuite name="test" package="test" id="0" errors="0" failures="0" tests="1" skipped="1" >)"
            R"(<system-out/><system-err/></testsuite></testsuites>)"}),
    [](const testing::TestParamInfo<DocumentCase>& row) { return row.param.label; });

// Nothing but the declaration may reach the output before the run ends: the
// suite element needs the final counts.
TEST_F(JunitReporterTest, HoldsEverythingButTheDeclarationUntilRunEnd) {
    const auto steps = every_result(true);
    RunState state;
    state.total = steps.size();
    writer.report_run_start(steps.size(), 42);
    EXPECT_EQ(stream.text(), declaration);
    for (const Step& step : steps) {
        // Both notices are sent for every test to show that neither writes anything in this
        // format.
        writer.report_test_start(*step.record);
        writer.report_long_running(*step.record);
        writer.report_result(*step.record, step.result, step.time, step.output, state);
    }
    EXPECT_EQ(stream.text(), declaration);
    // Some of the steps fail, yet state.failed is not set here: the verdict follows the run's
    // state, not the results the writer was given.
    EXPECT_TRUE(writer.report_run_end(state));
    const std::string text = stream.text();
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line, ended by one line feed";
    // The search starts at 1 to pass over the declaration at position 0.
    EXPECT_EQ(text.find(declaration, 1), std::string::npos) << "the declaration is written once";
}

// The output kept for the document is the copy made at report_result, not a
// view of the caller's buffer, which the run loop reuses and extends.
// The output comes from the run's state at run end, where the run loop
// keeps it; of a failure with a message of the runner's, only what the test
// printed, not the note that follows it there.
TEST_F(JunitReporterTest, TakesTheOutputFromTheStateAsItWasReported) {
    const TestRecord& record = test_support::records::fails_with_message;
    const RunResult result = RunResult::failed_with_message("did not panic");
    RunState state;
    state.total = 1;
    writer.report_run_start(1, std::nullopt);
    // The writer notes the size of this output, 7 bytes, and at run end takes that much of the
    // text the state holds.
    writer.report_result(record, result, std::nullopt, "printed", state);
    state.failed = 1;
    // This must be in the state before report_run_end, which reads the output from there. The
    // first 7 bytes are "printed"; the rest is the note.
    state.failures.emplace_back(record, "printednote: did not panic");
    EXPECT_FALSE(writer.report_run_end(state));
    const std::string text = stream.text();
    EXPECT_NE(text.find("<system-out><![CDATA[printed]]></system-out>"), std::string::npos) << text;
    // Looks for "note:" and not for the message itself, which belongs in the failure's message
    // attribute.
    EXPECT_EQ(text.find("note:"), std::string::npos) << text;
}

// --- class names -------------------------------------------------------------

struct KindCase {
    TestKind kind;
    std::string_view class_name;
};

class JunitClassName : public JunitReporterTest, public testing::WithParamInterface<KindCase> {};

TEST_P(JunitClassName, FollowsTheTestKind) {
    // A local record is enough, since the document is written before drive_run returns.
    TestRecord record = make_record("some_test", 1);
    record.kind = GetParam().kind;
    const Step steps[] = {{&record, RunResult::passed(), std::nullopt, ""}};
    drive_run(writer, steps, RunShape{});
    const std::string expected =
        R"(<testcase classname=")" + std::string(GetParam().class_name) + R"(" name="some_test" time="0"/>)";
    // Only the one element is looked for; the elements around it are pinned by the whole-document
    // cases.
    EXPECT_NE(stream.text().find(expected), std::string::npos) << stream.text();
}

// A kind added to TestKind stays untested until it has a row here.
INSTANTIATE_TEST_SUITE_P(Kinds, JunitClassName,
                         testing::Values(KindCase{TestKind::Integration, "integration"},
                                         KindCase{TestKind::Unit, "unit"}, KindCase{TestKind::Doc, "doc"},
                                         KindCase{TestKind::Unclassified, "unclassified"}));

// --- hostile values ----------------------------------------------------------

// Names, messages and output holding everything XML cares about: the document
// stays well-formed, and a parser reads back the decoded values, less the
// characters XML cannot carry.
TEST_F(JunitReporterTest, HostileValuesKeepTheDocumentWellFormed) {
    // A hex escape swallows every hex digit after it, so the space before "end" also keeps its "e"
    // out of the last escape. Mind this when changing the text.
    const std::string name = "q\"uote\\ <tag> & 'apos'\ttab\nline\rcr\x01\x1b\xff\xef\xbf\xbe end";
    const std::string message = "msg ]]> \"x\" <?pi?> &amp;\n\x02\xc3(";
    // The s suffix is needed: the text holds a NUL, at which a string built from a plain literal
    // would end.
    const std::string output = "out ]]> <? <![CDATA[ x\r\n\x00\x07 \xe2\x82 \xf0\x9f\x98\x80 &#xA; </system-out>\n"s;
    const TestRecord hostile = make_record(name, 5);
    // The order matters, as the XPath checks below pick the testcases by position, counted from 1;
    // all four share one name.
    const Step steps[] = {
        {&hostile, RunResult::failed_with_message(message), 1ms, output},
        {&hostile, RunResult::failed(), 2ms, output},
        {&hostile, RunResult::passed(), 3ms, output},
        {&hostile, RunResult::time_limit_exceeded(), 4ms, output},
    };
    // With show_output on, the passed test in third place writes its output too.
    drive_run(writer, steps,
              RunShape{.show_output = true, .filtered_out = 0, .shuffle_seed = std::nullopt, .run_time = std::nullopt});
    const std::string document = stream.text();
    EXPECT_EQ(document.find('\n'), document.size() - 1) << "one line, ended by one line feed";
    expect_well_formed(document);

    // Decoded, forbidden characters dropped; attributes keep the line feed,
    // carriage return and tab, which are written as references.
    const std::string name_read = "q\"uote\\ <tag> & 'apos'\ttab\nline\rcr\xef\xbf\xbd end";
    // The control character is gone, and the byte that starts a sequence "(" cannot continue has
    // become U+FFFD, with the "(" kept. "&amp;" comes back as those five characters, since its
    // ampersand is escaped in turn.
    const std::string message_read = "msg ]]> \"x\" <?pi?> &amp;\n\xef\xbf\xbd(";
    // A carriage return stays in the CDATA text, where a parser reads it as a
    // line feed of its own: the line feed after it is a reference outside.
    const std::string output_read = "out ]]> <? <![CDATA[ x\n\n \xef\xbf\xbd \xf0\x9f\x98\x80 &#xA; </system-out>\n";
    EXPECT_EQ(xpath_string(document, "count(//testcase)"), "4");
    EXPECT_EQ(xpath_string(document, "//testcase[1]/@name"), name_read);
    EXPECT_EQ(xpath_string(document, "//testcase[1]/failure/@message"), message_read);
    // The string value of an element joins all its text, so the CDATA sections and the references
    // between them read as one.
    EXPECT_EQ(xpath_string(document, "//testcase[1]/system-out"), output_read);
    EXPECT_EQ(xpath_string(document, "//testcase[2]/system-out"), output_read);
    EXPECT_EQ(xpath_string(document, "//testcase[3]/system-out"), output_read);
    // Counted, because the string value of a missing element is empty, just like that of an empty
    // one.
    EXPECT_EQ(xpath_string(document, "count(//testcase[4]/system-out)"), "0");
    EXPECT_EQ(xpath_string(document, "//testcase[4]/failure/@type"), "timeout");
}

}  // namespace
}  // namespace runner
