// The built `kivo` executable, run as the live suite runs it: a child process
// with its own environment and working directory and captured streams.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "kivo/testing/sandbox.hpp"
#include "runner/platform/process.hpp"
#include "runner/text/utc_time.hpp"

// Starting the tool needs run_to_completion, which has no Windows
// implementation yet.
#ifndef _WIN32
namespace kivo {
namespace {

namespace fs = std::filesystem;
using runner::platform::ChildCommand;
using test::read_bytes;
using test::write_bytes;

// What one finished child left behind, copied out of the runner's result so that tests can compare
// the streams as strings.
struct Outcome {
    int exit;  // -1 without an exit code
    std::string out;
    std::string err;
};

// Fixture whose home and working directory are made afresh under a scratch directory, so a child
// meets no state from a real home. The three fields initialise in declaration order, root first,
// because the other two paths are derived from it; the constructor body runs after them.
class KivoBinary : public ::testing::Test {
protected:
    KivoBinary() { fs::create_directories(repo); }

    // `kivo <args>` in `repo`, with HOME and ZEB_HOME pointing into the sandbox.
    Outcome kivo(std::vector<std::string> args) {
        ChildCommand command;
        command.program = KIVO_TOOL_PATH;
        command.args = std::move(args);
        command.env = {{"HOME", home.string()}, {"ZEB_HOME", (home / ".zeb").string()}};
        command.working_dir = repo;
        auto result = runner::platform::run_to_completion(command);
        // A child that never started has no streams to look at. ADD_FAILURE marks the test failed
        // without returning, where an ASSERT could not be used because this function returns a
        // value. The -1 then also misses the exit status the caller expects.
        if (!result) {
            ADD_FAILURE() << "cannot run " << KIVO_TOOL_PATH << ": " << result.error().message();
            return {-1, "", ""};
        }
        const auto& output = *result;
        // The streams are copied by iterator range, so NUL bytes inside them survive.
        return {output.exit_code.value_or(-1), std::string(output.out.begin(), output.out.end()),
                std::string(output.err.begin(), output.err.end())};
    }

    runner::platform::TempDir root = test::scratch_dir();
    fs::path home = root.path() / "home";
    fs::path repo = home / "repo";
};

TEST_F(KivoBinary, UnknownSubcommandIsAUsageError) {
    const auto run = kivo({"live", "foobar"});
    EXPECT_EQ(run.exit, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("error: unrecognized subcommand 'foobar'"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Usage: kivo live <COMMAND>"), std::string::npos) << run.err;
}

TEST_F(KivoBinary, HelpIsPrintedOnStandardOutput) {
    const auto run = kivo({"--help"});
    EXPECT_EQ(run.exit, 0);
    EXPECT_TRUE(run.out.starts_with("Usage: kivo <COMMAND>\n")) << run.out;
    EXPECT_EQ(run.err, "");
}

TEST_F(KivoBinary, EmptyListsWriteNothingToStandardOutput) {
    const auto live = kivo({"live", "list"});
    EXPECT_EQ(live.exit, 0);
    EXPECT_EQ(live.out, "");
    EXPECT_EQ(live.err, "No live agents.\n");
    const auto psyches = kivo({"live", "list-psyches"});
    EXPECT_EQ(psyches.exit, 0);
    EXPECT_EQ(psyches.out, "");
    EXPECT_EQ(psyches.err, "No psyche agents.\n");
    // Listing reads state but must not create it: the directory that ZEB_HOME names is still
    // absent after both commands.
    EXPECT_FALSE(fs::exists(home / ".zeb"));
}

TEST_F(KivoBinary, ShortPulseIsRefusedAtOnce) {
    const auto started = std::chrono::steady_clock::now();
    const auto run = kivo({"live", "pulse-wait", "10"});
    EXPECT_EQ(run.exit, 1);
    EXPECT_NE(run.err.find("Minimum pulse period is 60 seconds"), std::string::npos) << run.err;
    // The limit equals the period asked for: a tool that slept the 10 seconds before refusing
    // would reach it and fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(KivoBinary, SavedContextComesBackByteForByteThroughThePipe) {
    const std::string summary = "line one\nline two \xe2\x80\x94 with UTF-8\n";
    const auto saved = kivo({"live", "context-save", "testid", summary});
    ASSERT_EQ(saved.exit, 0) << saved.err;
    const fs::path file = home / ".zeb" / "psyches" / "tracked" / "testid.md";
    ASSERT_TRUE(fs::is_regular_file(file));
    const auto downloaded = kivo({"live", "psyche-download", "testid"});
    EXPECT_EQ(downloaded.exit, 0) << downloaded.err;
    // The saved file holds more than the summary, so the download is compared with the file and
    // then searched for the summary.
    EXPECT_EQ(downloaded.out, read_bytes(file));
    EXPECT_NE(downloaded.out.find(summary), std::string::npos) << downloaded.out;

    // Bytes that are no text, and more of them than a pipe holds at once.
    std::string bytes(1 << 20, '\0');
    // Since 251 is prime, i * 7 % 251 takes the values 0 to 250 once each before it repeats: 0, 7,
    // 14 and so on to 245, then 1 at index 36. That includes NUL, line ends and bytes above 0x7f.
    // A lost block of 4096 bytes would put the rest out of step, because 4096 is no multiple of
    // 251.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 7 % 251);
    }
    write_bytes(file, bytes);
    const auto binary = kivo({"live", "psyche-download", "testid"});
    EXPECT_EQ(binary.exit, 0) << binary.err;
    // EXPECT_TRUE rather than EXPECT_EQ, which would put both megabyte strings into the failure
    // message.
    EXPECT_TRUE(binary.out == bytes) << "the downloaded context differs from the file";
}

TEST_F(KivoBinary, PickSpecReadsTheRegistryOfItsWorkingDirectory) {
    // Times relative to the real clock, as the live suite writes them.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    using namespace std::chrono_literals;
    // One registry entry, active the given age before now. The child reads its own clock a little
    // later, but ages are shown in whole units, so 3 hours and a moment still reads as 3 hours.
    const auto entry = [&](const char* id, std::chrono::hours age) {
        return std::string(R"({"id":")") + id + R"(","last_active":")" + runner::utc_timestamp(now - age) + R"("})";
    };
    const std::string ids = entry("grumbo", 120h) + "," + entry("fenwit", 3h) + "," + entry("plixter", 24h);
    // The registry goes under the child's working directory, not under ZEB_HOME. Its order is
    // 120h, 3h, 24h, so the newest-first answer expected below cannot come from file order.
    write_bytes(repo / ".claude" / "LIVE_AGENT_IDS.json",
                R"({"version":2,"ids":[)" + ids + R"(],"last_used":"fenwit"})");
    const auto run = kivo({"live", "pick-spec"});
    ASSERT_EQ(run.exit, 0) << run.err;
    const auto answer = nlohmann::json::parse(run.out);
    EXPECT_EQ(answer["kind"], "pick");
    ASSERT_EQ(answer["options"].size(), 3u);
    EXPECT_EQ(answer["options"][0]["label"], "fenwit");
    EXPECT_EQ(answer["options"][0]["description"], "last active 3 hours ago");
    EXPECT_EQ(answer["options"][1]["label"], "plixter");
    EXPECT_EQ(answer["options"][2]["label"], "grumbo");
}

TEST_F(KivoBinary, DeeplyNestedRegistryValuesAreReportedWithoutACrash) {
    // Far deeper than a walk that recursed once per level could follow on
    // the call stack; arrays and objects alternate.
    constexpr std::size_t levels = 50'000;
    std::string nested;
    std::string closing;
    // Each round adds one array and one object, 100,000 containers in all, around a single 0. The
    // closing text needs no reversal because each round closes with the same two characters.
    for (std::size_t i = 0; i < levels; ++i) {
        nested += R"([{"k":)";
        closing += "}]";
    }
    nested += '0' + closing;
    struct Case {
        const char* where;
        std::string document;
        std::string shown_as;  // the start of the message that shows the value
        std::string after;     // what follows the value in the message
    };
    // In the ids row the value is an extra object around the nested text, so its closing brace
    // comes first in the text expected after it.
    const Case cases[] = {
        {"the document", nested, "the document is [{\"k\":[{", ", not a JSON object"},
        {"version", R"({"version":)" + nested + R"(,"ids":[]})", R"("version" is [{"k":[{)",
         "; only version 2 is understood"},
        {"last_used", R"({"version":2,"ids":[],"last_used":)" + nested + "}", R"("last_used" is [{"k":[{)",
         ", not a string"},
        {"ids", R"({"version":2,"ids":{"k":)" + nested + "}}", R"("ids" is {"k":[{"k":)", "}, not an array"},
        {"an entry of ids", R"({"version":2,"ids":[)" + nested + "]}", R"("ids"[0] is [{"k":[{)", ", not an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        write_bytes(repo / ".claude" / "LIVE_AGENT_IDS.json", c.document);
        const auto run = kivo({"live", "pick-spec"});
        EXPECT_EQ(run.exit, 1);
        EXPECT_EQ(run.out, "");
        // The message repeats some 400,000 bytes of value, so a failure prints just 200 of them.
        // The check on the end prints the last 200, where min keeps the start index from wrapping
        // if the message is shorter.
        EXPECT_TRUE(run.err.starts_with("error: malformed agent registry ")) << run.err.substr(0, 200);
        EXPECT_NE(run.err.find(c.shown_as), std::string::npos) << run.err.substr(0, 200);
        // The whole value was walked, down to its innermost member and back.
        EXPECT_TRUE(run.err.ends_with('0' + closing + c.after + "\n"))
            << run.err.substr(run.err.size() - std::min<std::size_t>(run.err.size(), 200));
    }
}

TEST_F(KivoBinary, WithoutHomeOrZebHomeStateCommandsFail) {
    // The fixture's helper sets both variables, so this command is built by hand and removes them
    // from the child's environment instead.
    ChildCommand bare;
    bare.program = KIVO_TOOL_PATH;
    bare.args = {"live", "list"};
    bare.env_remove = {"HOME", "ZEB_HOME"};
    auto result = runner::platform::run_to_completion(bare);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    const auto& output = *result;
    EXPECT_EQ(output.exit_code, 1);
    const std::string err(output.err.begin(), output.err.end());
    EXPECT_NE(err.find("cannot find the state directory"), std::string::npos) << err;
}

}  // namespace
}  // namespace kivo
#endif
