// The live suite run as a build engine runs a test: shards, the JUnit file,
// the marks of a normal end and of a broken setup, the engine's filter and
// fail-fast, the private temporary directory and the outputs directory.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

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
using runner::platform::TempDir;
using runner::test_support::file_bytes;
using runner::test_support::xmllint;
using runner::test_support::xpath_string;

class EngineE2e : public testing::Test {
protected:
    void SetUp() override {
        work_.emplace(TempDir::create("engine_e2e.").value());
        for (const char* dir : {"tmp", "engine_tmp", "outputs", "bin"}) fs::create_directory(path(dir));
        // Fails `live list` (golden_list_empty) and runs the real tool for
        // everything else.
        failing_tool_ = path("bin") / "kivo";
        std::ofstream(failing_tool_) << "#!/bin/sh\ncase \"$2\" in list) exit 7 ;; esac\nexec \"" << KIVO_TOOL
                                     << "\" \"$@\"\n";
        fs::permissions(failing_tool_, fs::perms::owner_all);
    }

    fs::path path(const std::string& name) const { return work_->path() / name; }

    // Runs `program` (the live suite unless named) with `env` over an
    // environment cleared of the runner's and the engine's settings.
    SuiteRun run(std::vector<std::string> args, const Env& env, const std::string& program = LIVE_TESTS) const {
        return e2e::run_suite(e2e::in_work_dir(work_->path(), program, std::move(args), env));
    }

    std::vector<std::string> entries(const std::string& dir) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(path(dir))) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string failing_tool() const { return failing_tool_.native(); }

private:
    std::optional<TempDir> work_;
    fs::path failing_tool_;
};

// The bytes on disk of everything under `root`, links not followed.
std::uintmax_t disk_usage(const fs::path& root) {
    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) == 0) bytes += static_cast<std::uintmax_t>(st.st_blocks) * 512;
    }
    return bytes;
}

void expect_well_formed(const std::string& document) {
    const auto check = xmllint({"--noout", "-"}, document);
    EXPECT_EQ(check.exit_code, 0) << std::string(check.err.begin(), check.err.end()) << document;
}

std::vector<std::string> testcase_names(const std::string& document) {
    std::vector<std::string> names;
    const std::regex testcase(R"RE(<testcase name="([^"]*)")RE");
    for (auto it = std::sregex_iterator(document.begin(), document.end(), testcase); it != std::sregex_iterator();
         ++it) {
        names.push_back((*it)[1].str());
    }
    return names;
}

TEST_F(EngineE2e, ShardsSplitTheCasesAndSayTheyShard) {
    constexpr std::size_t total = 3;
    std::vector<std::string> ran;
    for (std::size_t index = 0; index < total; ++index) {
        SCOPED_TRACE(index);
        const std::string shard = std::to_string(index);
        const SuiteRun shard_run = run({}, {{"TEST_TOTAL_SHARDS", std::to_string(total)},
                                            {"TEST_SHARD_INDEX", shard},
                                            {"TEST_SHARD_STATUS_FILE", path("status" + shard).native()},
                                            {"XML_OUTPUT_FILE", path("test" + shard + ".xml").native()}});
        EXPECT_EQ(shard_run.exit_code, 0) << shard_run.out << shard_run.err;
        EXPECT_TRUE(fs::exists(path("status" + shard)));
        const std::string document = file_bytes(path("test" + shard + ".xml"));
        expect_well_formed(document);
        const std::vector<std::string> names = testcase_names(document);
        // Of the selected tests, numbered in registry order, those of this shard.
        for (std::size_t i = index; i < e2e::live_cases().size(); i += total) {
            EXPECT_NE(std::find(names.begin(), names.end(), e2e::live_cases()[i]), names.end()) << i;
        }
        const std::size_t others = e2e::live_cases().size() - names.size();
        EXPECT_NE(shard_run.out.find(std::to_string(names.size()) + " passed; 0 failed; 0 ignored; 0 measured; " +
                                     std::to_string(others) + " filtered out"),
                  std::string::npos)
            << shard_run.out;
        ran.insert(ran.end(), names.begin(), names.end());
    }
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran, e2e::live_cases());
}

// The file holds the JUnit document for CI servers (as KIVO_TEST_JUNIT's),
// with every test's measured time, also when a test fails; the console shows
// what it would without the file.
TEST_F(EngineE2e, JunitFileIsWrittenWholeWithTimesWhileTheConsoleStaysTheSame) {
    const std::vector<std::string> args = {"--test-threads", "1", "golden_list"};
    const SuiteRun plain = run(args, {{"KIVO_BINARY", failing_tool()}});
    const SuiteRun with_file =
        run(args, {{"KIVO_BINARY", failing_tool()}, {"XML_OUTPUT_FILE", path("test.xml").native()}});
    EXPECT_EQ(with_file.exit_code, 101);
    const std::regex finished("finished in [0-9.]+s");
    EXPECT_EQ(std::regex_replace(runner::test_support::mask_thread_ids(with_file.out), finished, "T"),
              std::regex_replace(runner::test_support::mask_thread_ids(plain.out), finished, "T"));

    const std::string document = file_bytes(path("test.xml"));
    expect_well_formed(document);
    EXPECT_EQ(xpath_string(document, "//testsuite/@tests"), "2");
    EXPECT_EQ(xpath_string(document, "//testsuite/@failures"), "1");
    EXPECT_EQ(xpath_string(document, "count(//testcase[@name='golden_list_empty']/failure)"), "1");
    EXPECT_EQ(xpath_string(document, "//testcase[@name='golden_list_empty']/failure/@message"),
              "the tool exited with status 7");
    EXPECT_EQ(xpath_string(document, "//testsuite/@name"), "live_tests");
    EXPECT_EQ(xpath_string(document, "count(//testcase[@name='golden_list_psyches_empty']/failure)"), "0");
    EXPECT_EQ(xpath_string(document, "count(//testcase[@time > 0])"), "2") << document;
    // Nothing but the document (no temporary file) beside it.
    EXPECT_EQ(entries("."), (std::vector<std::string>{"bin", "engine_tmp", "outputs", "test.xml", "tmp"}));
}

TEST_F(EngineE2e, PrematureExitMarkGoesOnlyAtANormalEnd) {
    const fs::path mark = path("premature");
    for (const auto& tool : {std::string(KIVO_TOOL), failing_tool()}) {
        const SuiteRun normal =
            run({"golden_list"}, {{"KIVO_BINARY", tool}, {"TEST_PREMATURE_EXIT_FILE", mark.native()}});
        EXPECT_NE(normal.exit_code, std::nullopt);
        EXPECT_FALSE(fs::exists(mark)) << tool;
    }
    // Interrupted half-way: the mark stays, and the document holds the case
    // cut short as an error. The slow case waits in a tool that sleeps; the
    // signal comes once the run has surely begun.
    const fs::path sleeper = path("bin") / "sleepy-kivo";
    std::ofstream(sleeper) << "#!/bin/sh\nexec sleep 30\n";
    fs::permissions(sleeper, fs::perms::owner_all);
    const std::string script = R"(
"$0" "$@" & suite=$!
while [ ! -e "$MARK" ]; do sleep 0.01; done
sleep 0.3
kill -INT $suite
wait $suite
echo "status $?")";
    const SuiteRun interrupted = run({"-c", script, LIVE_TESTS, "golden_list_empty"},
                                     {{"KIVO_BINARY", sleeper.native()},
                                      {"MARK", mark.native()},
                                      {"TEST_PREMATURE_EXIT_FILE", mark.native()},
                                      {"XML_OUTPUT_FILE", path("test.xml").native()}},
                                     "sh");
    EXPECT_NE(interrupted.out.find("status 130"), std::string::npos) << interrupted.out << interrupted.err;
    EXPECT_TRUE(fs::exists(mark));
    EXPECT_EQ(entries("."), (std::vector<std::string>{"bin", "engine_tmp", "outputs", "premature", "test.xml", "tmp"}));
    const std::string document = file_bytes(path("test.xml"));
    expect_well_formed(document);
    EXPECT_EQ(xpath_string(document, "//testcase[@name='golden_list_empty']/error/@message"),
              "cut short by SIGINT: the run was interrupted before this test ended");
}

TEST_F(EngineE2e, FilterAndFailFastFromTheEngine) {
    const SuiteRun filtered = run({"--test-threads", "1"}, {{"TESTBRIDGE_TEST_ONLY", "golden_list"}});
    EXPECT_EQ(filtered.exit_code, 0);
    EXPECT_NE(filtered.out.find("2 passed; 0 failed; 0 ignored; 0 measured; " +
                                std::to_string(e2e::live_cases().size() - 2) + " filtered out"),
              std::string::npos)
        << filtered.out;

    // Every case fails with this tool; fail-fast stops at the first.
    const fs::path broken = path("bin") / "broken-kivo";
    std::ofstream(broken) << "#!/bin/sh\nexit 3\n";
    fs::permissions(broken, fs::perms::owner_all);
    const SuiteRun fast =
        run({"--test-threads", "1"}, {{"KIVO_BINARY", broken.native()}, {"TESTBRIDGE_TEST_RUNNER_FAIL_FAST", "1"}});
    EXPECT_EQ(fast.exit_code, 101);
    const std::regex result_line("\ntest [a-z_0-9]+ \\.\\.\\. (ok|FAILED)\n");
    const auto results =
        std::distance(std::sregex_iterator(fast.out.begin(), fast.out.end(), result_line), std::sregex_iterator());
    EXPECT_EQ(results, 1) << fast.out;
}

TEST_F(EngineE2e, BrokenSetupsAreToldApartFromFailingTests) {
    const fs::path infra = path("infrastructure");
    const SuiteRun bad_shard =
        run({}, {{"TEST_TOTAL_SHARDS", "3"}, {"TEST_SHARD_INDEX", "3"}, {"TEST_INFRASTRUCTURE_FAILURE_FILE", infra}});
    EXPECT_EQ(bad_shard.exit_code, 101);
    const std::string message = "TEST_SHARD_INDEX is `3`, should be a number from 0 to 2 (TEST_TOTAL_SHARDS is 3).";
    EXPECT_NE(bad_shard.err.find("panicked at runner/runner.cpp:"), std::string::npos) << bad_shard.err;
    EXPECT_NE(bad_shard.err.find(message), std::string::npos) << bad_shard.err;
    EXPECT_EQ(bad_shard.out, "");
    EXPECT_EQ(file_bytes(infra), message + "\n");

    const SuiteRun bad_option = run({"--bogus"}, {{"TEST_INFRASTRUCTURE_FAILURE_FILE", infra}});
    EXPECT_EQ(bad_option.exit_code, 101);
    EXPECT_EQ(file_bytes(infra), "error: Unrecognized option: 'bogus'\n");

    // A failing test is not a broken setup.
    fs::remove(infra);
    const SuiteRun failing =
        run({"golden_list_empty"}, {{"KIVO_BINARY", failing_tool()}, {"TEST_INFRASTRUCTURE_FAILURE_FILE", infra}});
    EXPECT_EQ(failing.exit_code, 101);
    EXPECT_FALSE(fs::exists(infra));
}

// A file or directory of the engine's that cannot be used stops the run at
// its start, as a broken setup: the message names the variable and the path,
// goes to standard error and to the infrastructure failure file, nothing is
// printed on standard output, no test runs and nothing is left behind.
TEST_F(EngineE2e, UnusableEngineFilesStopTheRunBeforeAnyTest) {
    const struct {
        const char* what;
        const char* variable;
        fs::path path;
        std::string message;
    } rows[] = {
        {"JUnit file in a missing folder", "XML_OUTPUT_FILE", path("missing/test.xml"),
         "cannot write XML_OUTPUT_FILE `" + path("missing/test.xml").native() +
             "`: No such file or directory (os error 2)"},
        {"JUnit file naming a folder", "XML_OUTPUT_FILE", path("outputs"),
         "cannot write XML_OUTPUT_FILE `" + path("outputs").native() + "`: Is a directory (os error 21)"},
        {"shard status file naming a folder", "TEST_SHARD_STATUS_FILE", path("outputs"),
         "cannot write TEST_SHARD_STATUS_FILE `" + path("outputs").native() + "`: Is a directory (os error 21)"},
        {"premature exit file in a missing folder", "TEST_PREMATURE_EXIT_FILE", path("missing/premature"),
         "cannot write TEST_PREMATURE_EXIT_FILE `" + path("missing/premature").native() +
             "`: No such file or directory (os error 2)"},
        {"missing temporary directory", "TEST_TMPDIR", path("missing"),
         "cannot make a directory in TEST_TMPDIR `" + path("missing").native() +
             "`: No such file or directory (os error 2)"},
        {"temporary directory naming a file", "TEST_TMPDIR", path("bin/kivo"),
         "cannot make a directory in TEST_TMPDIR `" + path("bin/kivo").native() + "`: Not a directory (os error 20)"},
        {"outputs directory naming a file", "TEST_UNDECLARED_OUTPUTS_DIR", path("bin/kivo"),
         "cannot make a directory in TEST_UNDECLARED_OUTPUTS_DIR `" + path("bin/kivo").native() +
             "`: Not a directory (os error 20)"},
    };
    const fs::path infra = path("infrastructure");
    const std::vector<std::string> before = entries(".");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const SuiteRun stopped = run({"--test-threads", "1"}, {{"KIVO_BINARY", failing_tool()},
                                                               {row.variable, row.path.native()},
                                                               {"TEST_INFRASTRUCTURE_FAILURE_FILE", infra.native()}});
        EXPECT_EQ(stopped.exit_code, 101);
        EXPECT_EQ(stopped.out, "");
        EXPECT_EQ(stopped.err, "error: " + row.message + "\n");
        EXPECT_EQ(file_bytes(infra), "error: " + row.message + "\n");
        fs::remove(infra);
        EXPECT_EQ(entries("."), before);
        EXPECT_TRUE(entries("tmp").empty());
        EXPECT_TRUE(entries("outputs").empty());
    }
    // The infrastructure failure file itself in a missing folder: the error
    // has nowhere but standard error to go, for a run and a listing alike.
    for (const auto& args : {std::vector<std::string>{"--test-threads", "1"}, std::vector<std::string>{"--list"}}) {
        SCOPED_TRACE(args[0]);
        const SuiteRun stopped = run(args, {{"KIVO_BINARY", failing_tool()},
                                            {"TEST_INFRASTRUCTURE_FAILURE_FILE", path("missing/infra").native()}});
        EXPECT_EQ(stopped.exit_code, 101);
        EXPECT_EQ(stopped.out, "");
        EXPECT_EQ(stopped.err, "error: cannot write TEST_INFRASTRUCTURE_FAILURE_FILE `" +
                                   path("missing/infra").native() + "`: No such file or directory (os error 2)\n");
        EXPECT_EQ(entries("."), before);
    }
    // A listing writes no JUnit document and makes no sandbox: those two are
    // not its concern.
    const SuiteRun listing = run({"--list"}, {{"XML_OUTPUT_FILE", path("missing/test.xml").native()},
                                              {"TEST_TMPDIR", path("missing").native()}});
    EXPECT_EQ(listing.exit_code, 0) << listing.err;
    EXPECT_EQ(listing.err, "");
}

// The JUnit file's folder, there at the start, is gone at the end: the run
// and its report are complete, and the error names the file.
TEST_F(EngineE2e, JunitFileThatCannotBeWrittenAtTheEndIsNamed) {
    const fs::path remover = path("bin") / "removing-kivo";
    std::ofstream(remover) << "#!/bin/sh\nrm -rf \"$(dirname \"$XML_OUTPUT_FILE\")\"\nexec \"" << KIVO_TOOL
                           << "\" \"$@\"\n";
    fs::permissions(remover, fs::perms::owner_all);
    fs::create_directory(path("reports"));
    const fs::path xml = path("reports") / "test.xml";
    const fs::path infra = path("infrastructure");
    const SuiteRun run_out =
        run({"--exact", "golden_list_empty"}, {{"KIVO_BINARY", remover.native()},
                                               {"XML_OUTPUT_FILE", xml.native()},
                                               {"TEST_INFRASTRUCTURE_FAILURE_FILE", infra.native()}});
    EXPECT_FALSE(fs::exists(path("reports")));
    EXPECT_EQ(run_out.exit_code, 101);
    EXPECT_NE(run_out.out.find("test golden_list_empty ... ok\n"), std::string::npos) << run_out.out;
    EXPECT_NE(run_out.out.find("test result: ok. 1 passed;"), std::string::npos) << run_out.out;
    const std::string message =
        "error: cannot write XML_OUTPUT_FILE `" + xml.native() + "`: No such file or directory (os error 2)\n";
    EXPECT_EQ(run_out.err, message);
    EXPECT_EQ(file_bytes(infra), message);
}

// Sandboxes go to the engine's private temporary directory, and a failing
// case's sandbox is copied to the outputs directory under the case's name;
// passing cases leave nothing there. With the keep setting on, the tool's
// output and its command go beside the copy, as the sandbox's own path is
// gone once the engine is done.
TEST_F(EngineE2e, SandboxesUseTheEnginesDirectories) {
    const SuiteRun run_in_engine =
        run({"--test-threads", "2", "golden_list"}, {{"KIVO_BINARY", failing_tool()},
                                                     {"TEST_TMPDIR", path("engine_tmp").native()},
                                                     {"TEST_UNDECLARED_OUTPUTS_DIR", path("outputs").native()},
                                                     {"KIVO_TEST_KEEP_SANDBOX", "1"}});
    EXPECT_EQ(run_in_engine.exit_code, 101);
    EXPECT_EQ(entries("outputs"), (std::vector<std::string>{"golden_list_empty", "golden_list_empty.command",
                                                            "golden_list_empty.stderr", "golden_list_empty.stdout"}));
    EXPECT_TRUE(fs::is_regular_file(path("outputs") / "golden_list_empty" / ".claude" / "settings.json"));
    EXPECT_EQ(file_bytes(path("outputs") / "golden_list_empty.stdout"), "");
    EXPECT_NE(
        file_bytes(path("outputs") / "golden_list_empty.command").find("'" + failing_tool() + "' 'live' 'list'\n"),
        std::string::npos);
    // The kept sandbox is in the engine's directory, not in TMPDIR.
    EXPECT_TRUE(entries("tmp").empty());
    EXPECT_EQ(entries("engine_tmp").size(), 3u) << run_in_engine.out;  // the sandbox and its two output files
    EXPECT_NE(run_in_engine.out.find("note: sandbox kept at " + path("engine_tmp").native() + "/.tmp"),
              std::string::npos)
        << run_in_engine.out;
}

// The tool sees the outputs directory too, and a failing case's home holds
// whatever the tool left there. The copy goes nowhere but into the outputs
// directory, under a name nobody else made, in bounded time and space, and
// leaves out what it cannot copy, saying so; the home is deleted as ever.
TEST_F(EngineE2e, MisbehavingToolsCannotSpoilTheSandboxCopy) {
    const fs::path outputs = path("outputs");
    const fs::path outside = path("outside");
    const std::string taken = (outputs / "golden_list_empty").native();
    const struct {
        const char* what;
        const char* body;
        const char* folder;
        std::vector<std::string> notes;
        std::vector<std::string> copied;  // the entries of the copy
        std::function<void(const fs::path& copy)> check_also;
    } rows[] = {
        {"plants a link to a directory outside at the case's name",
         R"(ln -s "$OUTSIDE" "$TEST_UNDECLARED_OUTPUTS_DIR/golden_list_empty")",
         "golden_list_empty.1",
         {"note: " + taken + " was taken; the sandbox is copied to " + taken + ".1\n"},
         {".claude"},
         [&](const fs::path&) {
             EXPECT_TRUE(fs::is_symlink(taken));
             EXPECT_EQ(fs::read_symlink(taken), outside);
         }},
        {"leaves a sparse file of 20 GiB",
         R"(truncate -s 20G "$HOME/big")",
         "golden_list_empty",
         {},
         {".claude", "big"},
         [](const fs::path& copy) { EXPECT_EQ(fs::file_size(copy / "big"), std::uintmax_t{20} << 30); }},
        {"leaves a FIFO and a socket",
         R"(mkfifo "$HOME/pipe" && "$MAKE_SOCKET" "$HOME/socket")",
         "golden_list_empty",
         {"note: pipe was left out of the sandbox's copy: a FIFO\n",
          "note: socket was left out of the sandbox's copy: a socket\n"},
         {".claude"},
         {}},
    };
    const fs::path tool = path("bin") / "misbehaving-kivo";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        for (const auto& dir : {outputs, outside}) {
            fs::remove_all(dir);
            fs::create_directory(dir);
        }
        std::ofstream(tool) << "#!/bin/sh\n" << row.body << "\nexit 7\n";
        fs::permissions(tool, fs::perms::owner_all);

        const auto started = std::chrono::steady_clock::now();
        const SuiteRun failing =
            run({"--exact", "golden_list_empty"}, {{"KIVO_BINARY", tool.native()},
                                                   {"TEST_UNDECLARED_OUTPUTS_DIR", outputs.native()},
                                                   {"OUTSIDE", outside.native()},
                                                   {"MAKE_SOCKET", MAKE_SOCKET}});
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        EXPECT_EQ(failing.exit_code, 101);
        EXPECT_TRUE(fs::is_empty(outside));
        EXPECT_TRUE(entries("tmp").empty());
        const fs::path copy = outputs / row.folder;
        EXPECT_EQ(entries(copy), row.copied) << failing.out;
        EXPECT_TRUE(fs::is_regular_file(copy / ".claude" / "settings.json")) << failing.out;
        for (const auto& note : row.notes) EXPECT_NE(failing.out.find(note), std::string::npos) << failing.out;
        EXPECT_EQ(failing.out.find("could not be copied"), std::string::npos) << failing.out;
        EXPECT_LT(disk_usage(copy), 1u << 20);
        if (row.check_also) row.check_also(copy);
    }
}

}  // namespace
