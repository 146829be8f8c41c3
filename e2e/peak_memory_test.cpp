// Peak resident memory of the live suite when a case fails on a tool that
// writes a lot: the case holds the tool's output when it fails, and the
// report must hold the output, so the peak may be the two together, plus a
// fixed sum for the process itself, but not a multiple of them. The peak is
// the suite's own, as wait4 reports it; the tool runs in processes of its
// own. Setting KIVO_TEST_JUNIT adds a bounded document, not a copy.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/measured_run.hpp"
#include "runner/core/settings.hpp"
#include "runner/platform/temp_dir.hpp"
#include "runner/run/engine.hpp"
#include "runner/testing/files.hpp"

namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;
using runner::platform::TempDir;
using runner::test_support::file_bytes;

// Under a sanitizer the reports are still checked, with less output, but
// not the peak.
using e2e::mebibyte;
using e2e::peak_checked;
// The process besides the output and the report: code, libraries, stacks
// and buffers take a few MiB. One more copy of a stream or of the report
// would not fit.
constexpr std::size_t allowance = 16 * mebibyte;

// "o" on standard output and "e" on standard error, E2E_BYTES of each, then
// exit with E2E_EXIT.
constexpr const char* tool_script = R"SH(#!/bin/sh
head -c "$E2E_BYTES" /dev/zero | tr '\0' o
head -c "$E2E_BYTES" /dev/zero | tr '\0' e >&2
exit "$E2E_EXIT"
)SH";

struct Row {
    const char* what;
    const char* test_case;
    int tool_exit;
    std::size_t stream_bytes;
    std::vector<std::string> format_args;
    // The setting that asks for the JUnit document for CI servers, if any.
    std::string_view document_setting;
    // What the report holds of the output: `prefix`, then `unit` `units`
    // times, then `suffix`. The JUnit document holds the start and the end
    // of it, the end with `document_suffix`.
    std::string prefix;
    std::string unit;
    std::size_t units;
    std::string suffix;
    std::string document_suffix = {};
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.what; }

const std::string stderr_prefix = "fork_no_context stderr should contain 'NO_CONTEXT:ghost-src', got: ";

// Two kinds of failure. When the message holds the tool's standard error,
// the report is about one stream, so the peak comes while the case holds
// both streams and its message. When the standard output is compared as
// bytes, the report is five times the stream: the peak comes from the
// message and from each format's writing of the report. Less output under
// a sanitizer, where only the reports are checked.
std::vector<Row> rows() {
    const std::size_t stream = (peak_checked ? 32 : 4) * mebibyte;
    const std::size_t compared = (peak_checked ? 8 : 1) * mebibyte;
    const std::vector<std::string> json = {"-Z", "unstable-options", "--format", "json"};
    const std::vector<std::string> junit = {"-Z", "unstable-options", "--format", "junit"};
    const std::string bytes_prefix = "\n  left: [";
    return {
        {"standard error in the message",
         "fork_no_context_exits_1",
         1,
         stream,
         {},
         {},
         stderr_prefix,
         "e",
         stream,
         "\n"},
        {"standard error in the message, and the JUnit file",
         "fork_no_context_exits_1",
         1,
         stream,
         {},
         runner::env::junit_file,
         stderr_prefix,
         "e",
         stream,
         "\n",
         "e\n"},
        {"standard output compared as bytes, pretty",
         "golden_list_empty",
         0,
         compared,
         {},
         {},
         bytes_prefix,
         "111, ",
         compared - 1,
         "111]\n"},
        {"standard output compared as bytes, json",
         "golden_list_empty",
         0,
         compared,
         json,
         {},
         "\\n  left: [",
         "111, ",
         compared - 1,
         "111]\\n"},
        {"standard output compared as bytes, junit and the engine's document", "golden_list_empty", 0, compared, junit,
         runner::env::xml_output_file, bytes_prefix.substr(1), "111, ", compared - 1, "111]]]>&#xA;", "111]\n"},
    };
}

// Whether `text` holds the output as the row describes it.
::testing::AssertionResult holds_output(const std::string& text, const Row& row) {
    const std::size_t at = text.find(row.prefix);
    if (at == std::string::npos) return ::testing::AssertionFailure() << "no \"" << row.prefix << "\"";
    // The units made by doubling: the loop runs a few dozen times.
    const std::size_t run = row.units * row.unit.size();
    std::string expected = row.prefix;
    expected.reserve(row.prefix.size() + run + row.suffix.size());
    if (run != 0) expected += row.unit;
    while (expected.size() - row.prefix.size() < run) {
        const std::size_t made = expected.size() - row.prefix.size();
        expected.append(expected, row.prefix.size(), std::min(made, run - made));
    }
    expected += row.suffix;
    if (std::string_view(text).substr(at, expected.size()) != expected) {
        return ::testing::AssertionFailure() << "the output is not all there after \"" << row.prefix << "\"";
    }
    return ::testing::AssertionSuccess();
}

// Whether the JUnit document holds the start and the end of the output as
// the row describes it, and says how much it left out between them.
::testing::AssertionResult holds_output_ends(const std::string& document, const Row& row) {
    std::string start = row.prefix;
    for (int i = 0; i < 100; ++i) start += row.unit;
    std::string end;
    for (int i = 0; i < 100; ++i) end += row.unit;
    end += row.document_suffix;
    if (document.find(start) == std::string::npos) return ::testing::AssertionFailure() << "no start of the output";
    if (document.find(" bytes left out ...]") == std::string::npos) {
        return ::testing::AssertionFailure() << "nothing says what was left out";
    }
    if (document.find(end) == std::string::npos) return ::testing::AssertionFailure() << "no end of the output";
    return ::testing::AssertionSuccess();
}

class PeakMemory : public ::testing::TestWithParam<Row> {};

TEST_P(PeakMemory, IsTheOutputAndTheReportNotAMultiple) {
    const Row& row = GetParam();
    auto created = TempDir::create("peak_memory_test.");
    ASSERT_TRUE(created.has_value()) << created.error().message();
    const TempDir work = std::move(created).value();
    const fs::path tool = work.path() / "kivo";
    std::ofstream(tool, std::ios::binary) << tool_script;
    fs::permissions(tool, fs::perms::owner_all);
    fs::create_directory(work.path() / "tmp");
    const fs::path report = work.path() / "report";
    const fs::path document = work.path() / "document.xml";

    Env env = {{"TMPDIR", (work.path() / "tmp").native()},
               {"KIVO_BINARY", tool.native()},
               {"KIVO_TEST_ALLOW_UNSTABLE", "1"},
               {"E2E_BYTES", std::to_string(row.stream_bytes)},
               {"E2E_EXIT", std::to_string(row.tool_exit)}};
    if (!row.document_setting.empty()) env.emplace_back(std::string(row.document_setting), document.native());
    // The thread sanitizer's runtime otherwise sleeps a second at exit.
    const char* const tsan_options = std::getenv("TSAN_OPTIONS");
    env.emplace_back("TSAN_OPTIONS", std::string(tsan_options != nullptr ? tsan_options : "") + ":atexit_sleep_ms=0");
    std::vector<std::string> args = {"--exact", row.test_case, "--test-threads", "1", "--color", "never"};
    args.insert(args.end(), row.format_args.begin(), row.format_args.end());

    const e2e::MeasuredRun measured = e2e::run_measured(
        {.program = LIVE_TESTS, .args = std::move(args), .home = work.path() / "tmp", .env = std::move(env)}, report,
        work.path() / "errors");
    EXPECT_EQ(measured.status, 101);
    std::size_t report_bytes = fs::file_size(report);
    EXPECT_TRUE(holds_output(file_bytes(report), row));
    if (!row.document_setting.empty()) {
        report_bytes += fs::file_size(document);
        EXPECT_TRUE(holds_output_ends(file_bytes(document), row));
    }

    if (!peak_checked) GTEST_SKIP() << "the peak is not checked under a sanitizer";
    const std::size_t output_bytes = 2 * row.stream_bytes;
    EXPECT_LE(measured.peak_bytes, output_bytes + report_bytes + allowance)
        << "peak " << measured.peak_bytes / mebibyte << " MiB; output " << output_bytes / mebibyte << " MiB, report "
        << report_bytes / mebibyte << " MiB";
}

INSTANTIATE_TEST_SUITE_P(FailingCases, PeakMemory, ::testing::ValuesIn(rows()));

}  // namespace
