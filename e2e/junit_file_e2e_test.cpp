// The JUnit file for CI servers (KIVO_TEST_JUNIT) of whole runs: the live
// suite passing, failing and stopped by SIGTERM, and the demonstration suite
// with every kind of result. Each file is valid by the schema CI servers read
// it by (xmllint with e2e/schemas/junit-10.xsd) and reads back, through
// Debian's python3-junitparser, with each failure's message, its text and the
// times intact (e2e/check_junit_file.py); the console shows what it would
// without the file.

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/listed_cases.hpp"
#include "e2e/suite_run.hpp"
#include "runner/core/settings.hpp"
#include "runner/platform/process.hpp"
#include "runner/platform/temp_dir.hpp"
#include "runner/run/engine.hpp"
#include "runner/testing/files.hpp"
#include "runner/testing/mask.hpp"
#include "runner/testing/report_driver.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::Env;
using e2e::SuiteRun;
using nlohmann::json;
using runner::platform::TempDir;
using runner::test_support::file_bytes;
using runner::test_support::xpath_string;

class JunitFileE2e : public testing::Test {
protected:
    void SetUp() override {
        work_.emplace(TempDir::create("junit_file_e2e.").value());
        for (const char* dir : {"tmp", "bin", "reports"}) fs::create_directory(path(dir));
    }

    fs::path path(const std::string& name) const { return work_->path() / name; }

    // A stand-in that runs `body` first, then the real tool.
    fs::path tool(const std::string& name, const std::string& body) const {
        const fs::path file = path("bin") / name;
        std::ofstream(file) << "#!/bin/sh\n" << body << "\nexec \"" << KIVO_TOOL << "\" \"$@\"\n";
        fs::permissions(file, fs::perms::owner_all);
        return file;
    }

    // Runs `program` with `env` over an environment cleared of the runner's
    // and the engine's settings, in the work directory.
    SuiteRun run(std::vector<std::string> args, const Env& env, const std::string& program = LIVE_TESTS) const {
        return e2e::run_suite(e2e::in_work_dir(work_->path(), program, std::move(args), env));
    }

    // Checks the file at `file` against the schema and then, read as CI
    // servers read it, against `expected` (see e2e/check_junit_file.py).
    void expect_file(const fs::path& file, const json& expected) const {
        ASSERT_TRUE(fs::exists(file));
        const SuiteRun schema = run({"--noout", "--schema", JUNIT_SCHEMA, file.native()}, {}, "xmllint");
        EXPECT_EQ(schema.exit_code, 0) << schema.err << file_bytes(file);
        const SuiteRun read = run({CHECK_JUNIT_FILE, file.native(), expected.dump()}, {}, DEBIAN_PYTHON);
        EXPECT_EQ(read.exit_code, 0) << read.out << read.err << file_bytes(file);
    }

    // Nothing but the files named stands in the reports folder: no
    // temporary file is left beside them.
    std::vector<std::string> reports() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(path("reports"))) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::optional<TempDir> work_;
};

// Every listed case of the live suite as passed, but those in `others`.
json live_cases(json others = json::object()) {
    json cases = json::object();
    for (const std::string& name : e2e::live_cases()) cases[name] = "passed";
    for (const auto& [name, outcome] : others.items()) cases[name] = outcome;
    return cases;
}

std::string masked_console(const std::string& out) {
    return runner::test_support::mask_thread_ids(runner::test_support::mask_console_times(out));
}

TEST_F(JunitFileE2e, PassingRun) {
    const fs::path file = path("reports") / "live.xml";
    const SuiteRun passing = run({"--test-threads", "2"}, {{"KIVO_TEST_JUNIT", file.native()}});
    EXPECT_EQ(passing.exit_code, 0) << passing.out << passing.err;
    EXPECT_EQ(passing.err, "");
    expect_file(file, {{"suite", "live_tests"},
                       {"cases", live_cases()},
                       {"properties", {{"test_threads", "2"}, {"kivo_binary", KIVO_TOOL}}}});
    EXPECT_EQ(reports(), std::vector<std::string>{"live.xml"});
}

// Two faults: `live list` exits with status 7, and `live list-psyches`
// ends by SIGSEGV. Each failure's message is the first line of the notes
// that explain it (how the tool ended), and its text the whole report the
// case printed. The console is as it is without the file, and so is the
// exit status.
TEST_F(JunitFileE2e, FailingRun) {
    const fs::path faulty = tool("kivo", R"(case "$2" in
  list) exit 7 ;;
  list-psyches) kill -SEGV $$ ;;
esac)");
    const fs::path file = path("reports") / "live.xml";
    const std::vector<std::string> args = {"--test-threads", "1", "golden_"};
    const SuiteRun plain = run(args, {{"KIVO_BINARY", faulty.native()}});
    const SuiteRun with_file = run(args, {{"KIVO_BINARY", faulty.native()}, {"KIVO_TEST_JUNIT", file.native()}});
    EXPECT_EQ(with_file.exit_code, 101);
    EXPECT_EQ(with_file.err, plain.err);
    EXPECT_EQ(masked_console(with_file.out), masked_console(plain.out));

    json cases = json::object();
    for (const std::string& name : e2e::live_cases()) {
        if (name.starts_with("golden_")) cases[name] = "passed";
    }
    const auto failure = [](const std::string& golden, const std::string& left, const std::string& ending) {
        const std::string check = "assertion `left == right` failed: exit code mismatch for " + golden;
        return json{{"failure", ending},
                    {"text",
                     {"\nthread 'golden_" + golden + "' (", ") panicked at tests/live_tests.cpp:",
                      check + "\n  left: " + left + "\n right: 0\n", "note: " + ending + "\n"}}};
    };
    cases["golden_list_empty"] = failure("list_empty", "7", "the tool exited with status 7");
    cases["golden_list_psyches_empty"] =
        failure("list_psyches_empty", "-1", "the tool was ended by signal 11 (SIGSEGV)");
    expect_file(file, {{"suite", "live_tests"},
                       {"cases", cases},
                       {"properties", {{"test_threads", "1"}, {"kivo_binary", faulty.native()}}}});
    EXPECT_EQ(reports(), std::vector<std::string>{"live.xml"});
}

// A tool still running at KIVO_TEST_TOOL_TIMEOUT fails its case for time,
// and the message says how the tool was ended.
TEST_F(JunitFileE2e, ToolPastItsTimeLimitIsATimeoutFailure) {
    const fs::path hanging = tool("kivo", R"(case "$2" in list) exec sleep 30 ;; esac)");
    const fs::path file = path("reports") / "live.xml";
    const SuiteRun timed_out =
        run({"--exact", "golden_list_empty"},
            {{"KIVO_BINARY", hanging.native()}, {"KIVO_TEST_TOOL_TIMEOUT", "1"}, {"KIVO_TEST_JUNIT", file.native()}});
    EXPECT_EQ(timed_out.exit_code, 101);
    const std::string document = file_bytes(file);
    EXPECT_EQ(xpath_string(document, "//failure/@type"), "timeout") << document;
    EXPECT_TRUE(xpath_string(document, "//failure/@message")
                    .starts_with("the tool was still running when the time limit (KIVO_TEST_TOOL_TIMEOUT) ran out"))
        << document;
}

// A directory, named by a final separator or as one that exists, gets a
// file per run: named after the one case a run selected, so that one
// process per case never replaces another's, else after the program with a
// unique part. A final separator on a file is refused before any case.
TEST_F(JunitFileE2e, DirectoryGetsAFileOfItsOwnPerRun) {
    const fs::path dir = path("reports") / "per-run";
    const SuiteRun one =
        run({"--test-threads", "1", "--exact", "golden_list_empty"}, {{"KIVO_TEST_JUNIT", dir.native() + "/"}});
    EXPECT_EQ(one.exit_code, 0) << one.out << one.err;
    expect_file(dir / "live_tests.golden_list_empty.xml",
                {{"suite", "live_tests"},
                 {"cases", {{"golden_list_empty", "passed"}}},
                 {"properties", {{"test_threads", "1"}, {"kivo_binary", KIVO_TOOL}}}});
    for (int i = 0; i < 2; ++i) {
        const SuiteRun two = run({"--test-threads", "2", "golden_list"}, {{"KIVO_TEST_JUNIT", dir.native()}});
        EXPECT_EQ(two.exit_code, 0) << two.out << two.err;
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[2], "live_tests.golden_list_empty.xml");
    const std::regex unique("live_tests-[a-z0-9]{12}\\.xml");
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(std::regex_match(names[i], unique)) << names[i];
        EXPECT_EQ(xpath_string(file_bytes(dir / names[i]), "//testsuite/@tests"), "2");
    }

    const fs::path plain_file = path("reports") / "plain";
    std::ofstream(plain_file) << "not a directory\n";
    const SuiteRun refused = run({"golden_list"}, {{"KIVO_TEST_JUNIT", plain_file.native() + "/"}});
    EXPECT_EQ(refused.exit_code, 101);
    EXPECT_TRUE(refused.err.starts_with("error: cannot write KIVO_TEST_JUNIT `" + plain_file.native() + "/`: "))
        << refused.err;
    EXPECT_EQ(refused.out, "");
}

// A tool whose `live list` fails on its first call (a busy index) and
// works after: with retries the suite passes, and the console, the JSON
// events and the JUnit file show the flake; where flaky passes fail the run
// it fails. With one worker and with several.
TEST_F(JunitFileE2e, FlakyToolPassesOnALaterTry) {
    const fs::path flaky = tool("kivo", R"SH(if [ "$2" = list ] && [ ! -e "$FLAKY_MARK" ]; then
  : > "$FLAKY_MARK"; echo "kivo: the index is busy" >&2; exit 7
fi)SH");
    const std::string message = "assertion `left == right` failed: exit code mismatch for list_empty";
    const std::string all_cases = std::to_string(e2e::live_cases().size());
    int marks = 0;
    const auto first_call_fails = [&] { return path("mark-" + std::to_string(++marks)).native(); };
    for (const std::string threads : {"1", "4"}) {
        SCOPED_TRACE(threads);
        const fs::path file = path("reports") / ("flaky-" + threads + ".xml");
        const Env env = {{"KIVO_BINARY", flaky.native()}, {"KIVO_TEST_RETRIES", "2"}};
        Env with_file = env;
        with_file.emplace_back("KIVO_TEST_JUNIT", file.native());
        with_file.emplace_back("FLAKY_MARK", first_call_fails());
        const SuiteRun passing = run({"--test-threads", threads}, with_file);
        EXPECT_EQ(passing.exit_code, 0) << passing.out << passing.err;
        EXPECT_EQ(passing.err, "");
        EXPECT_NE(passing.out.find("test golden_list_empty ... ok (flaky: passed on try 2 of 3)\n"), std::string::npos)
            << passing.out;
        EXPECT_NE(passing.out.find("\nflaky tests (passed on a later try):\n"
                                   "    golden_list_empty: passed on try 2 of 3\n"
                                   "        try 1: " +
                                   message +
                                   "\n\n"
                                   "test result: ok. " +
                                   all_cases + " passed; 0 failed;"),
                  std::string::npos)
            << passing.out;
        // The README shows the same lines.
        const std::string flaky_line = "test golden_list_empty ... ok (flaky: passed on try 2 of 3)\n";
        const std::size_t list = passing.out.find("flaky tests (passed on a later try):\n");
        // Up to the counts, which a suite of more cases changes.
        const std::string_view result = "test result: ok.";
        std::size_t summary = passing.out.find(result, list);
        ASSERT_NE(summary, std::string::npos) << passing.out;
        summary += result.size();
        const std::string readme = file_bytes(fs::path(KIVO_SOURCE_DIR) / "README.md");
        EXPECT_NE(readme.find(flaky_line), std::string::npos);
        EXPECT_NE(readme.find(passing.out.substr(list, summary - list)), std::string::npos)
            << passing.out.substr(list, summary - list);
        // Every other case passed at its first try and says nothing of tries.
        std::size_t with_tries = 0;
        for (std::size_t at = passing.out.find(" ... ok ("); at != std::string::npos;
             at = passing.out.find(" ... ok (", at + 1)) {
            ++with_tries;
        }
        EXPECT_EQ(with_tries, 1u) << passing.out;
        const json flake = {{"message", "the tool exited with status 7"},
                            {"text",
                             {"panicked at tests/live_tests.cpp:", "  left: 7\n",
                              "note: the tool exited with status 7\n", "kivo: the index is busy\n"}},
                            {"output", {"panicked at tests/live_tests.cpp:", "  left: 7\n"}}};
        expect_file(file, {{"suite", "live_tests"},
                           {"cases", live_cases({{"golden_list_empty", {{"flaky", {flake}}}}})},
                           {"properties", {{"test_threads", threads}, {"kivo_binary", flaky.native()}}}});

        Env failing_flakes = env;
        failing_flakes.emplace_back("KIVO_TEST_FLAKY_FAILS", "1");
        failing_flakes.emplace_back("FLAKY_MARK", first_call_fails());
        const SuiteRun failing = run({"--test-threads", threads}, failing_flakes);
        EXPECT_EQ(failing.exit_code, 101) << failing.out << failing.err;
        EXPECT_NE(failing.out.find("\nflaky tests (they fail the run: KIVO_TEST_FLAKY_FAILS is set):\n"
                                   "    golden_list_empty: passed on try 2 of 3\n"),
                  std::string::npos)
            << failing.out;
        EXPECT_NE(failing.out.find("test result: FAILED. " + all_cases + " passed; 0 failed;"), std::string::npos)
            << failing.out;

        Env json_events = env;
        json_events.emplace_back("KIVO_TEST_ALLOW_UNSTABLE", "1");
        json_events.emplace_back("FLAKY_MARK", first_call_fails());
        const SuiteRun events =
            run({"-Z", "unstable-options", "--format", "json", "--test-threads", threads}, json_events);
        EXPECT_EQ(events.exit_code, 0) << events.out << events.err;
        std::size_t results = 0;
        for (const std::string& line : runner::test_support::split_lines(events.out)) {
            const json event = json::parse(line);
            if (event["type"] != "test" || event["event"] == "started") continue;
            ++results;
            EXPECT_EQ(event["event"], "ok") << line;
            EXPECT_EQ(event["tries"], event["name"] == "golden_list_empty" ? 2 : 1) << line;
        }
        EXPECT_EQ(results, e2e::live_cases().size());
    }
}

// A tool whose `live list` always fails: the case fails after its three
// tries, each of which ran the tool, and the JUnit file holds the last one
// as the case's failure and the two before as rerunFailure.
TEST_F(JunitFileE2e, ToolFailingEveryTryKeepsEachTry) {
    const fs::path broken = tool("kivo", R"SH(if [ "$2" = list ]; then
  echo try >> "$TRIES_LOG"; echo "kivo: the index is busy" >&2; exit 7
fi)SH");
    // What the notes say first: how the tool ended.
    const std::string message = "the tool exited with status 7";
    for (const std::string threads : {"1", "3"}) {
        SCOPED_TRACE(threads);
        const fs::path file = path("reports") / ("broken-" + threads + ".xml");
        const fs::path tries_log = path("tries-" + threads);
        const SuiteRun failing = run({"--test-threads", threads, "golden_"}, {{"KIVO_BINARY", broken.native()},
                                                                              {"KIVO_TEST_RETRIES", "2"},
                                                                              {"KIVO_TEST_JUNIT", file.native()},
                                                                              {"TRIES_LOG", tries_log.native()}});
        EXPECT_EQ(failing.exit_code, 101) << failing.out << failing.err;
        EXPECT_EQ(file_bytes(tries_log), "try\ntry\ntry\n");
        EXPECT_NE(failing.out.find("test golden_list_empty ... FAILED (all 3 tries)\n"), std::string::npos)
            << failing.out;
        EXPECT_EQ(failing.out.find("flaky"), std::string::npos) << failing.out;
        json cases = json::object();
        for (const std::string& name : e2e::live_cases()) {
            if (name.starts_with("golden_")) cases[name] = "passed";
        }
        const json rerun = {
            {"message", message}, {"text", {"  left: 7\n", "kivo: the index is busy\n"}}, {"output", {"  left: 7\n"}}};
        cases["golden_list_empty"] = {{"failure", message}, {"text", {"  left: 7\n"}}, {"reruns", {rerun, rerun}}};
        expect_file(file, {{"suite", "live_tests"},
                           {"cases", cases},
                           {"properties", {{"test_threads", threads}, {"kivo_binary", broken.native()}}}});
    }
}

// With retries off, set to 0 or not set at all, and with only the flaky
// setting, every report is as it was: the console, the JSON events and the
// JUnit file of a failing run, times, thread ids, sandbox names and the
// file's timestamp aside.
TEST_F(JunitFileE2e, RetriesOffKeepEveryReportAsItWas) {
    const fs::path faulty = tool("kivo", R"(if [ "$2" = list ]; then exit 7; fi)");
    const auto masked = [](const std::string& text) {
        static const std::regex sandbox(R"(\.tmp[A-Za-z0-9]{6})");
        static const std::regex timestamp(R"(timestamp="[^"]*")");
        const std::string times = runner::test_support::mask_machine_times(masked_console(text));
        return std::regex_replace(std::regex_replace(times, sandbox, ".tmpXXXXXX"), timestamp, "timestamp=\"\"");
    };
    const Env base = {{"KIVO_BINARY", faulty.native()}, {"KIVO_TEST_ALLOW_UNSTABLE", "1"}};
    struct Reports {
        std::string console;
        std::string events;
        std::string file;
    };
    const auto reports_with = [&](const Env& settings, const std::string& name) {
        Env env = base;
        env.insert(env.end(), settings.begin(), settings.end());
        const fs::path file = path("reports") / (name + ".xml");
        Env with_file = env;
        with_file.emplace_back("KIVO_TEST_JUNIT", file.native());
        const SuiteRun console = run({"--test-threads", "1", "golden_list"}, with_file);
        EXPECT_EQ(console.exit_code, 101) << name;
        const SuiteRun events =
            run({"-Z", "unstable-options", "--format", "json", "--test-threads", "1", "golden_list"}, env);
        return Reports{masked(console.out + console.err), masked(events.out + events.err), masked(file_bytes(file))};
    };
    const Reports unset = reports_with({}, "unset");
    EXPECT_NE(unset.file.find("<failure"), std::string::npos) << unset.file;
    for (const auto& [settings, name] : std::vector<std::pair<Env, std::string>>{
             {{{"KIVO_TEST_RETRIES", "0"}}, "zero"},
             {{{"KIVO_TEST_FLAKY_FAILS", "1"}}, "flaky_fails"},
             {{{"KIVO_TEST_RETRIES", "0"}, {"KIVO_TEST_FLAKY_FAILS", "1"}}, "both"}}) {
        SCOPED_TRACE(name);
        const Reports off = reports_with(settings, name);
        EXPECT_EQ(off.console, unset.console);
        EXPECT_EQ(off.events, unset.events);
        EXPECT_EQ(off.file, unset.file);
    }
}

// SIGTERM, as a CI job's time limit sends it, while the fourth of the
// golden cases waits in its tool: the suite ends by the signal, and the file
// holds the cases that ended, the one cut short, as an error that says so,
// and those that never started, skipped, naming the signal: every selected
// case. The build engine's file gets the same document.
TEST_F(JunitFileE2e, InterruptedRun) {
    const fs::path mark = path("started");
    const fs::path sleepy = tool("kivo", R"(case "$2" in
  list-psyches) : > "$MARK"; exec sleep 30 ;;
esac)");
    const fs::path file = path("reports") / "live.xml";
    const fs::path engine_file = path("reports") / "test.xml";
    const std::string script = R"(
"$0" "$@" & suite=$!
while [ ! -e "$MARK" ]; do sleep 0.01; done
kill -TERM $suite
wait $suite
echo "status $?")";
    const SuiteRun interrupted = run({"-c", script, LIVE_TESTS, "--test-threads", "1", "golden_"},
                                     {{"KIVO_BINARY", sleepy.native()},
                                      {"MARK", mark.native()},
                                      {"KIVO_TEST_JUNIT", file.native()},
                                      {"XML_OUTPUT_FILE", engine_file.native()}},
                                     "sh");
    EXPECT_NE(interrupted.out.find("status 143"), std::string::npos) << interrupted.out << interrupted.err;
    json cases = json::object();
    bool started = true;
    for (const std::string& name : e2e::live_cases()) {
        if (!name.starts_with("golden_")) continue;
        if (name == "golden_list_psyches_empty") {
            cases[name] = {{"error", "cut short by SIGTERM: the run was interrupted before this test ended"}};
            started = false;
        } else {
            cases[name] = started ? json("passed")
                                  : json{{"skipped",
                                          "not started: the run was interrupted by SIGTERM before this "
                                          "test started"}};
        }
    }
    ASSERT_FALSE(started);
    const json expected = {{"suite", "live_tests"},
                           {"cases", cases},
                           {"properties", {{"test_threads", "1"}, {"kivo_binary", sleepy.native()}}}};
    expect_file(file, expected);
    expect_file(engine_file, expected);
    EXPECT_EQ(file_bytes(engine_file), file_bytes(file));
    EXPECT_EQ(reports(), (std::vector<std::string>{"live.xml", "test.xml"}));
}

// Every kind of result of the demonstration suite: failures raised by a
// check, by an exception and by returned text; the runner's own messages
// (a test that should have failed, a failure without the expected text);
// a time limit exceeded; ignored tests with and without a reason. The
// notes a test sets aside follow its report in the file alone, and the
// suite's name is its program's.
TEST_F(JunitFileE2e, EveryKindOfResult) {
    const fs::path file = path("reports") / "demo.xml";
    const std::vector<std::string> args = {"-Z", "unstable-options", "--ensure-time", "--test-threads", "1"};
    const Env env = {{"KIVO_TEST_ALLOW_UNSTABLE", "1"}};
    Env with_file = env;
    with_file.emplace_back("KIVO_TEST_JUNIT", file.native());
    const SuiteRun plain = run(args, env, DEMO_SUITE);
    const SuiteRun demo = run(args, with_file, DEMO_SUITE);
    EXPECT_EQ(demo.exit_code, 101);
    EXPECT_EQ(masked_console(demo.out), masked_console(plain.out));
    EXPECT_EQ(demo.out.find("note: the disk"), std::string::npos);

    const auto failure = [](const std::string& message, std::vector<std::string> text) {
        return json{{"failure", message}, {"text", std::move(text)}};
    };
    const json cases = {
        {"check_eq_fails", failure("assertion `left == right` failed", {"  left: 4\n right: 5\n"})},
        {"check_eq_with_message_fails",
         failure("assertion `left == right` failed: exit code of the tool", {"  left: 3\n right: 0\n"})},
        {"ignored_with_message", "skipped"},
        {"ignored_without_message", "skipped"},
        {"passes", "passed"},
        {"prints_and_passes", "passed"},
        {"prints_then_fails", failure("the fixture was empty", {"about to fail\n", "the fixture was empty\n"})},
        {"returns_failure_text",
         failure("the fixture could not be opened", {"Error: the fixture could not be opened\n"})},
        {"should_panic_any", "passed"},
        {"should_panic_not_failing", failure("test did not panic as expected at e2e/demo_suite.cpp:47:13",
                                             {"note: test did not panic as expected at e2e/demo_suite.cpp:47:13\n"})},
        {"should_panic_with_text", "passed"},
        {"should_panic_wrong_text",
         failure("panic did not contain expected string",
                 {"division by zero\n", "note: panic did not contain expected string\n      panic message: "})},
        {"slow_integration", failure("time limit exceeded", {})},
        {"throws_runtime_error",
         failure("the disk filled up while it ran",
                 {"panicked at e2e/demo_suite.cpp:", "disk full\n", "note: the disk filled up while it ran\n"})},
    };
    expect_file(file, {{"suite", "demo_suite"}, {"cases", cases}, {"properties", {{"test_threads", "1"}}}});
    // Ignored tests say why.
    const std::string document = file_bytes(file);
    EXPECT_NE(document.find(R"(<skipped message="needs a network"/>)"), std::string::npos) << document;
    EXPECT_NE(document.find(R"(<skipped message="ignored"/>)"), std::string::npos) << document;
}

// An empty setting is a mistake, reported before anything runs; a file that
// cannot be written stops the run at its start, naming the setting and the
// path; one that can no longer be written at the end is named then.
TEST_F(JunitFileE2e, UnusableFilesAreReported) {
    const SuiteRun empty = run({"golden_list"}, {{"KIVO_TEST_JUNIT", ""}});
    EXPECT_EQ(empty.exit_code, 101);
    EXPECT_EQ(empty.out, "");
    EXPECT_NE(empty.err.find("KIVO_TEST_JUNIT is ``, should be the path of a file."), std::string::npos) << empty.err;

    const fs::path missing = path("missing") / "live.xml";
    const SuiteRun early = run({"golden_list"}, {{"KIVO_TEST_JUNIT", missing.native()}});
    EXPECT_EQ(early.exit_code, 101);
    EXPECT_EQ(early.out, "");
    EXPECT_EQ(early.err, "error: cannot write KIVO_TEST_JUNIT `" + missing.native() +
                             "`: No such file or directory (os error 2)\n");
    EXPECT_TRUE(fs::is_empty(path("tmp")));

    // A listing writes no file and does not look at the setting.
    const SuiteRun listing = run({"--list"}, {{"KIVO_TEST_JUNIT", missing.native()}});
    EXPECT_EQ(listing.exit_code, 0) << listing.err;

    const fs::path remover = tool("removing-kivo", R"SH(rm -rf "$(dirname "$KIVO_TEST_JUNIT")")SH");
    const fs::path late = path("reports") / "live.xml";
    const SuiteRun run_out =
        run({"--exact", "golden_list_empty"}, {{"KIVO_BINARY", remover.native()}, {"KIVO_TEST_JUNIT", late.native()}});
    EXPECT_EQ(run_out.exit_code, 101);
    EXPECT_NE(run_out.out.find("test result: ok. 1 passed;"), std::string::npos) << run_out.out;
    EXPECT_EQ(run_out.err,
              "error: cannot write KIVO_TEST_JUNIT `" + late.native() + "`: No such file or directory (os error 2)\n");
}

// What the path names decides how the file is written: a link is followed
// and kept, its target replaced with the permissions it had; a FIFO's reader
// gets the document; a character device (made here, numbered as the null
// device is; only root may) is written, never replaced; a new file follows
// the umask. Nothing is left beside any of them.
TEST_F(JunitFileE2e, FileGoesWhereItsPathLeads) {
    const fs::path dir = path("reports");
    std::ofstream(dir / "target.xml") << "old";
    fs::permissions(dir / "target.xml", fs::perms(0640));
    fs::create_symlink("target.xml", dir / "link.xml");
    ASSERT_EQ(::mkfifo((dir / "fifo.xml").c_str(), 0600), 0);
    const bool device = ::mknod((dir / "null.xml").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    const std::string script = R"(
umask 077
timeout 20 cat "$REPORTS/fifo.xml" > "$REPORTS/from-fifo" &
KIVO_TEST_JUNIT="$REPORTS/fifo.xml" "$@" || echo "fifo run failed"
wait
KIVO_TEST_JUNIT="$REPORTS/link.xml" "$@" || echo "link run failed"
KIVO_TEST_JUNIT="$REPORTS/new.xml" "$@" || echo "new file run failed"
if [ -c "$REPORTS/null.xml" ]; then KIVO_TEST_JUNIT="$REPORTS/null.xml" "$@" || echo "device run failed"; fi
)";
    const SuiteRun runs = run({"-c", script, "sh", LIVE_TESTS, "--exact", "golden_list_empty", "--test-threads", "1"},
                              {{"REPORTS", dir.native()}}, "sh");
    EXPECT_EQ(runs.exit_code, 0) << runs.err;
    EXPECT_EQ(runs.out.find("run failed"), std::string::npos) << runs.out << runs.err;
    const json one_case = {{"suite", "live_tests"},
                           {"cases", {{"golden_list_empty", "passed"}}},
                           {"properties", {{"test_threads", "1"}, {"kivo_binary", KIVO_TOOL}}}};
    expect_file(dir / "from-fifo", one_case);
    EXPECT_TRUE(fs::is_fifo(dir / "fifo.xml"));
    EXPECT_TRUE(fs::is_symlink(dir / "link.xml"));
    expect_file(dir / "target.xml", one_case);
    EXPECT_EQ(fs::status(dir / "target.xml").permissions(), fs::perms(0640));
    expect_file(dir / "new.xml", one_case);
    EXPECT_EQ(fs::status(dir / "new.xml").permissions(), fs::perms(0600));
    std::vector<std::string> expected = {"fifo.xml", "from-fifo", "link.xml", "new.xml", "target.xml"};
    if (device) {
        EXPECT_TRUE(fs::is_character_file(dir / "null.xml"));
        expected.insert(expected.begin() + 4, "null.xml");
    }
    EXPECT_EQ(reports(), expected);
}

// SIGTERM while the suite's standard output is a full pipe nobody reads:
// the suite cannot go on with its report, and ends by the signal once the
// stop is overdue, but the CI file is written first.
TEST_F(JunitFileE2e, StopWhileTheOutputIsStuckStillWritesTheFile) {
    const fs::path stuck = tool("kivo", R"(trap '' TERM
case "$3" in
  ghost-src) head -c 262144 /dev/zero | tr '\0' x >&2; exit 1 ;;
  *) sleep 30 ;;
esac)");
    const fs::path file = path("reports") / "live.xml";
    const std::string script = R"(
rm -f "$REPORTS/out"; mkfifo "$REPORTS/out"; exec 3<>"$REPORTS/out"; head -c 65536 /dev/zero >&3
"$@" > "$REPORTS/out" 2>stuck.err & suite=$!
sleep 1
kill -TERM $suite
wait $suite
echo "status $?"
rm -f "$REPORTS/out"
)";
    const SuiteRun stopped = run(
        {"-c", script, "sh", LIVE_TESTS, "--test-threads", "4"},
        {{"KIVO_BINARY", stuck.native()}, {"KIVO_TEST_JUNIT", file.native()}, {"REPORTS", path("reports").native()}},
        "sh");
    EXPECT_EQ(stopped.out, "status 143\n") << stopped.err;
    ASSERT_TRUE(fs::exists(file));
    const SuiteRun schema = run({"--noout", "--schema", JUNIT_SCHEMA, file.native()}, {}, "xmllint");
    EXPECT_EQ(schema.exit_code, 0) << schema.err;
    EXPECT_EQ(reports(), std::vector<std::string>{"live.xml"});
}

// Past the file size limit (ulimit -f) the suite is not killed by SIGXFSZ:
// it names the file it could not write and why, ends with 101, and leaves
// no half-written file.
TEST_F(JunitFileE2e, FileSizeLimitIsAnErrorNotASignal) {
    const fs::path file = path("reports") / "live.xml";
    const SuiteRun limited = run({"-c", R"(ulimit -f 1; exec "$@")", "sh", LIVE_TESTS, "--test-threads", "2"},
                                 {{"KIVO_TEST_JUNIT", file.native()}}, "sh");
    EXPECT_EQ(limited.signal, std::nullopt);
    EXPECT_EQ(limited.exit_code, 101);
    EXPECT_EQ(limited.err,
              "error: cannot write KIVO_TEST_JUNIT `" + file.native() + "`: File too large (os error 27)\n");
    EXPECT_TRUE(reports().empty());
}

// A tool that writes 20 MiB on one line, which the failure's message
// quotes: the file stays small enough for every CI reader (xmllint without
// its option for huge documents), and says how much it left out.
TEST_F(JunitFileE2e, FloodOfOutputStaysReadable) {
    const fs::path flooding = tool("kivo", R"(case "$3" in
  ghost-src) head -c 20971520 /dev/zero | tr '\0' x >&2; exit 1 ;;
esac)");
    const fs::path file = path("reports") / "live.xml";
    const SuiteRun flooded = run({"--exact", "fork_no_context_exits_1"},
                                 {{"KIVO_BINARY", flooding.native()}, {"KIVO_TEST_JUNIT", file.native()}});
    EXPECT_EQ(flooded.exit_code, 101);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_LT(fs::file_size(file), std::uintmax_t{4} << 20);
    const SuiteRun schema = run({"--noout", "--schema", JUNIT_SCHEMA, file.native()}, {}, "xmllint");
    EXPECT_EQ(schema.exit_code, 0) << schema.err;
    EXPECT_NE(file_bytes(file).find(" bytes left out ...]"), std::string::npos);
}

// The file that standard output is redirected to, or the log file, would
// be replaced by the document at the end of the run, losing the report:
// refused before any test runs, naming the setting, the path and why. A
// device that takes both (the null device) is no such file.
TEST_F(JunitFileE2e, FileOfTheReportOrTheLogIsRefused) {
    const fs::path file = path("reports") / "run.txt";
    const std::string script = R"(
"$@" > "$REPORTS/run.txt" 2> "$REPORTS/err.txt"; echo "status $?"
)";
    const SuiteRun redirected = run({"-c", script, "sh", LIVE_TESTS, "--exact", "golden_list_empty"},
                                    {{"KIVO_TEST_JUNIT", file.native()}, {"REPORTS", path("reports").native()}}, "sh");
    EXPECT_EQ(redirected.out, "status 101\n");
    EXPECT_EQ(file_bytes(path("reports") / "err.txt"),
              "error: cannot write KIVO_TEST_JUNIT `" + file.native() +
                  "`: it is the file standard output goes to, which the report is written in; name another file\n");
    EXPECT_EQ(file_bytes(file), "");

    const fs::path log = path("reports") / "run.log";
    const SuiteRun logged = run({"--exact", "golden_list_empty", "--logfile", log.native()},
                                {{"KIVO_TEST_JUNIT", (path("reports") / "." / "run.log").native()}});
    EXPECT_EQ(logged.exit_code, 101);
    EXPECT_NE(logged.err.find("`: it is the log file (--logfile); name another file\n"), std::string::npos)
        << logged.err;
    EXPECT_EQ(logged.out.find("test golden_list_empty"), std::string::npos) << logged.out;
}

}  // namespace
