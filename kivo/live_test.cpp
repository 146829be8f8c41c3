/*
 * Calls the tool in-process and checks its exit status, both streams and the files it leaves.
 * LiveTest holds a sandbox plus the environment, clock and sleep record that a run sees; live puts
 * "live" in front of the arguments, and run_kivo builds a Context from those fields and calls run.
 * Tests change the fields between runs, and many walk a table of cases, clearing what the previous
 * row left. Where a command must change nothing, a snapshot of the tree taken beforehand is
 * compared with one taken afterwards.
 */
#include "kivo/live.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kivo/agent_id.hpp"
#include "kivo/testing/links.hpp"
#include "kivo/testing/sandbox.hpp"
#include "runner/testing/waits.hpp"
#include "runner/text/utc_time.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono;
using namespace std::chrono_literals;
using test::read_bytes;
using test::snapshot_tree;
using test::write_bytes;

struct Outcome {
    int exit;
    std::string out;
    std::string err;
};

// Windows reads USERPROFILE too, and has links of its own (junctions).
constexpr bool on_windows = fs::path::preferred_separator == '\\';

// An empty fragment is found in any text, at position 0. Table rows that expect no particular
// message rely on this and leave their fragment empty.
bool contains(std::string_view text, std::string_view fragment) {
    return text.find(fragment) != std::string_view::npos;
}

// A private state directory and project directory, and a tool that sees only
// them, a fixed clock and a recording sleep.
class LiveTest : public ::testing::Test {
protected:
    // The home and project directories exist before a test starts, the state directory does not. A
    // command that saves therefore has to create the whole path itself, and a listing meets an
    // absent directory.
    LiveTest() {
        fs::create_directories(home);
        fs::create_directories(repo);
    }

    // The callbacks hold this, not copies, so a change to env or now counts from the next run on,
    // and sleep requests collect in sleeps without any waiting. The streams belong to this call
    // and the Context refers to them, so their text is copied out before the call returns.
    Outcome run_kivo(const std::vector<std::string>& args) {
        std::ostringstream out;
        std::ostringstream err;
        const Context context{
            .out = out,
            .err = err,
            .env = [this](std::string_view name) -> std::optional<std::string> {
                const auto found = env.find(std::string(name));
                // An absent name gives nullopt, while a name set to nothing gives an empty string.
                // The state directory tests need the tool to be shown that difference.
                return found == env.end() ? std::nullopt : std::optional<std::string>(found->second);
            },
            .working_dir = repo,
            .now = [this] { return system_clock::time_point(now); },
            .sleep = [this](seconds period) { sleeps.push_back(period); },
        };
        const int exit = run(args, context);
        return {exit, out.str(), err.str()};
    }

    // Takes the arguments by value because it inserts in front of them, leaving the caller's table
    // as it was. Threads may call it at once provided nobody changes env or now meanwhile and the
    // command does not sleep, since sleeps has no lock.
    Outcome live(std::vector<std::string> args) {
        args.insert(args.begin(), "live");
        return run_kivo(args);
    }

    fs::path tracked() const { return state / "psyches" / "tracked"; }

    fs::path context_file(std::string_view id) const { return tracked() / (std::string(id) + ".md"); }

    void write_registry(std::string_view text) { write_bytes(repo / ".claude" / "LIVE_AGENT_IDS.json", text); }

    // A registry listing `agents` in the given order, each active the given
    // time before `now`.
    void write_registry(const std::vector<std::pair<std::string, seconds>>& agents) {
        // The list must not be empty: last_used is taken from its first element. A negative age
        // puts an agent in the future, as now - (-2h) is 16:00 when now is 14:00. The finished
        // text is a string and so goes to the overload above.
        json ids = json::array();
        for (const auto& [id, age] : agents) {
            ids.push_back({{"id", id}, {"last_active", runner::utc_timestamp(now - age)}});
        }
        write_registry(json{{"version", 2}, {"ids", ids}, {"last_used", agents.front().first}}.dump());
    }

    // Declaration order is initialisation order here: home and repo need root, state needs home,
    // and env needs home and state.
    runner::platform::TempDir root = test::scratch_dir();
    fs::path home = root.path() / "home";
    fs::path state = home / ".zeb";
    fs::path repo = root.path() / "repo";
    std::map<std::string, std::string> env{{"HOME", home.string()}, {"ZEB_HOME", state.string()}};
    // 14:00:00 UTC on 10 May 2026 unless a test moves it, so an agent active three hours ago has
    // the time 2026-05-10T11:00:00Z.
    sys_seconds now = sys_days{2026y / May / 10} + 14h;
    std::vector<seconds> sleeps;
};

// One JSON object and a line feed, nothing else.
json parse_answer(const Outcome& outcome) {
    // The first line feed must also be the last character, so exactly one line was written. With
    // empty output find gives npos and size() - 1 wraps to the same number, which leaves ends_with
    // as the check that reports it; json::parse then throws and ends the test.
    EXPECT_TRUE(outcome.out.ends_with('\n')) << outcome.out;
    EXPECT_EQ(outcome.out.find('\n'), outcome.out.size() - 1) << outcome.out;
    const json answer = json::parse(outcome.out);
    EXPECT_TRUE(answer.is_object()) << outcome.out;
    return answer;
}

// --- The contract the suite's golden files pin ---

struct ContractRow {
    // Also the last part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> saved_context;  // testid's context before the run
    int exit;
    std::string out;  // exactly
    // Each fragment has to occur somewhere on standard error, in no set order. An empty list
    // leaves that stream unchecked.
    std::vector<std::string> err_has;

    // GoogleTest finds this by argument-dependent lookup and prints the row's name, where it would
    // otherwise dump the struct's bytes.
    friend void PrintTo(const ContractRow& row, std::ostream* stream) { *stream << row.name; }
};

// A parameterized test gets a new fixture for each row, so a context saved for one row is not
// there for the next.
class Contract : public LiveTest, public ::testing::WithParamInterface<ContractRow> {};

TEST_P(Contract, ExitStatusAndStreams) {
    const auto& row = GetParam();
    if (row.saved_context) {
        write_bytes(context_file("testid"), *row.saved_context);
    }
    const auto outcome = live(row.args);
    EXPECT_EQ(outcome.exit, row.exit) << outcome.err;
    EXPECT_EQ(outcome.out, row.out);
    for (const auto& fragment : row.err_has) {
        EXPECT_TRUE(contains(outcome.err, fragment)) << "want '" << fragment << "' in: " << outcome.err;
    }
}

// The spelling differs between commands and is pinned as it stands: psyche-download reports
// NO-CONTEXT with a hyphen, fork reports NO_CONTEXT with an underscore. Clearing an absent context
// succeeds, while downloading or forking one fails.
INSTANTIATE_TEST_SUITE_P(
    Rows, Contract,
    ::testing::Values(
        ContractRow{"list_empty", {"list"}, std::nullopt, 0, "", {"No live agents."}},
        ContractRow{"list_psyches_empty", {"list-psyches"}, std::nullopt, 0, "", {"No psyche agents."}},
        ContractRow{"unknown_cmd",
                    {"foobar"},
                    std::nullopt,
                    2,
                    "",
                    {"error: unrecognized subcommand 'foobar'", "Usage: kivo live <COMMAND>"}},
        ContractRow{
            "pulse_wait_too_short", {"pulse-wait", "10"}, std::nullopt, 1, "", {"Minimum pulse period is 60 seconds"}},
        ContractRow{"psyche_download_none", {"psyche-download", "testid"}, std::nullopt, 1, "", {"NO-CONTEXT:testid"}},
        ContractRow{"psyche_download_exists", {"psyche-download", "testid"}, "test context", 0, "test context", {}},
        ContractRow{"clear_psyche_none", {"clear-psyche", "testid"}, std::nullopt, 0, "", {"Nothing to clear"}},
        ContractRow{
            "fork_no_context", {"fork", "ghost-src", "ghost-new"}, std::nullopt, 1, "", {"NO_CONTEXT:ghost-src"}},
        ContractRow{"fork_invalid_src",
                    {"fork", "../etc/passwd", "safe-new"},
                    std::nullopt,
                    1,
                    "",
                    {"INVALID_SRC:../etc/passwd"}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(LiveTest, ContextSaveCreatesTheContextFileHoldingTheSummary) {
    const auto outcome = live({"context-save", "testid", "inline-summary"});
    EXPECT_EQ(outcome.exit, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    ASSERT_TRUE(fs::is_regular_file(context_file("testid")));
    EXPECT_TRUE(contains(read_bytes(context_file("testid")), "inline-summary"));
    // The write goes through a sibling file that must not be left behind.
    EXPECT_EQ(snapshot_tree(state / "psyches" / "tracked").size(), 1u);
}

// An absent registry and one without agents must lead to the same answer. The absent case runs
// first because the next pass writes a file that stays.
TEST_F(LiveTest, PickSpecWithoutAgentsOffersThreeStarters) {
    const char* const registries[] = {nullptr, R"({"version":2,"ids":[],"last_used":""})"};
    for (const char* registry : registries) {
        SCOPED_TRACE(registry ? registry : "no registry");
        if (registry) {
            write_registry(registry);
        }
        const auto outcome = live({"pick-spec"});
        ASSERT_EQ(outcome.exit, 0) << outcome.err;
        const json answer = parse_answer(outcome);
        EXPECT_EQ(answer.value("kind", ""), "prompt-new");
        ASSERT_TRUE(answer["options"].is_array());
        ASSERT_EQ(answer["options"].size(), 3u);
        EXPECT_EQ(answer["options"][0].value("label", ""), "repo-bug-handler");
        for (const auto& option : answer["options"]) {
            ASSERT_TRUE(option["label"].is_string()) << option;
            // Offered labels must pass the tool's own id check, or choosing one would lead to a
            // refusal.
            EXPECT_TRUE(AgentId::from(option["label"].get<std::string>())) << option;
            EXPECT_TRUE(option["description"].is_string()) << option;
        }
    }
}

TEST_F(LiveTest, PickSpecWithOneAgentChoosesIt) {
    write_registry(
        R"({"version":2,"ids":[{"id":"fenwit","last_active":"2026-05-10T11:00:00Z"}],"last_used":"fenwit"})");
    const auto outcome = live({"pick-spec"});
    EXPECT_EQ(outcome.exit, 0) << outcome.err;
    // A single agent is chosen without asking. The comparison covers the whole line, so the order
    // of the members and the lack of spaces are fixed too. From 11:00 to the fixture's 14:00 is
    // the 3 hours shown.
    EXPECT_EQ(outcome.out, R"({"kind":"auto","id":"fenwit","description":"last active 3 hours ago"})"
                           "\n");
    EXPECT_EQ(outcome.err, "");
}

TEST_F(LiveTest, PickSpecWithSeveralAgentsListsThemNewestFirstWithTheirAge) {
    // Written as 120, 3 and 24 hours old and expected as 3, 24 and 120. The ages also cover the
    // units: 3h stays in hours, 24h becomes the singular "1 day" and 120h becomes "5 days".
    write_registry({{"grumbo", 5 * 24h}, {"fenwit", 3h}, {"plixter", 24h}});
    const auto outcome = live({"pick-spec"});
    EXPECT_EQ(outcome.exit, 0) << outcome.err;
    EXPECT_EQ(outcome.out, R"({"kind":"pick","options":[)"
                           R"({"label":"fenwit","description":"last active 3 hours ago"},)"
                           R"({"label":"plixter","description":"last active 1 day ago"},)"
                           R"({"label":"grumbo","description":"last active 5 days ago"}]})"
                           "\n");
}

TEST_F(LiveTest, PickSpecOrdersByTimeNotByFileOrder) {
    struct Case {
        const char* what;
        sys_seconds now;
        std::vector<std::pair<std::string, std::string>> agents;  // id, last_active
        std::vector<std::string> order;
    };
    const sys_seconds new_year = sys_days{2026y / January / 1} + 0h;
    // In the tie row a and b share a time and b stands first in the file, so b, a, c is right;
    // breaking ties by id would give a, b, c. In the last row ahead is two hours past the row's
    // clock and still sorts as the newest, neither dropped nor refused.
    const Case cases[] = {
        {"across a year boundary",
         new_year + 1h,
         {{"old", "2025-12-31T23:59:59Z"}, {"new", "2026-01-01T00:00:00Z"}},
         {"new", "old"}},
        {"seconds apart", new_year, {{"a", "2025-06-01T10:00:00Z"}, {"b", "2025-06-01T10:00:01Z"}}, {"b", "a"}},
        {"ties keep file order",
         new_year,
         {{"b", "2025-06-01T10:00:00Z"}, {"c", "2025-05-01T10:00:00Z"}, {"a", "2025-06-01T10:00:00Z"}},
         {"b", "a", "c"}},
        {"a future time comes first",
         new_year,
         {{"past", "2025-12-31T00:00:00Z"}, {"ahead", "2026-01-01T02:00:00Z"}},
         {"ahead", "past"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        now = c.now;
        json ids = json::array();
        for (const auto& [id, time] : c.agents) {
            ids.push_back({{"id", id}, {"last_active", time}});
        }
        write_registry(json{{"version", 2}, {"ids", ids}}.dump());
        const auto outcome = live({"pick-spec"});
        ASSERT_EQ(outcome.exit, 0) << outcome.err;
        const json answer = parse_answer(outcome);
        EXPECT_EQ(answer.value("kind", ""), "pick");
        std::vector<std::string> labels;
        for (const auto& option : answer["options"]) {
            labels.push_back(option.value("label", ""));
        }
        EXPECT_EQ(labels, c.order);
    }
}

TEST_F(LiveTest, PickSpecSaysPlainlyWhenAnAgentWasActiveInTheFuture) {
    // now is 14:00, so ahead gets 16:00 and behind gets 13:59:30. The future time sorts first and
    // is worded as such instead of as a negative age; 30 seconds falls below the smallest unit
    // shown.
    write_registry({{"ahead", -2h}, {"behind", 30s}});
    const auto outcome = live({"pick-spec"});
    ASSERT_EQ(outcome.exit, 0) << outcome.err;
    const json answer = parse_answer(outcome);
    EXPECT_EQ(answer["options"][0].value("description", ""), "last active 2 hours in the future");
    EXPECT_EQ(answer["options"][1].value("description", ""), "last active less than a minute ago");
}

TEST_F(LiveTest, PickSpecResolveAnswersWithTheIdOrAnError) {
    // An id that cannot be resolved is an answer, not a failure: the exit status stays 0 and the
    // reason stands in the JSON, in place of the id. Invalid and unknown ids are told apart by the
    // wording.
    struct Case {
        const char* what;
        bool registry;
        std::string id;
        std::optional<std::string> resolved;  // nullopt: an error is expected
        std::string error_starts;
    };
    const Case cases[] = {
        {"listed id", true, "plixter", "plixter", ""},
        {"unlisted id", true, "nobody", std::nullopt, "unknown agent id: 'nobody'"},
        {"no registry", false, "plixter", std::nullopt, "unknown agent id: 'plixter'"},
        {"climbing id", true, "../etc/passwd", std::nullopt, "invalid agent id: '../etc/passwd'"},
        {"empty id", true, "", std::nullopt, "invalid agent id: ''"},
        {"odd byte", true, "x\xff", std::nullopt, "invalid agent id: 'x\\xff'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Rows share one sandbox, so the registry of the row before has to go, or the row without
        // one would find it.
        fs::remove_all(repo / ".claude");
        if (c.registry) {
            write_registry({{"fenwit", 3h}, {"plixter", 24h}});
        }
        const auto outcome = live({"pick-spec", "--resolve", c.id});
        ASSERT_EQ(outcome.exit, 0) << outcome.err;
        const json answer = parse_answer(outcome);
        EXPECT_EQ(answer.value("kind", ""), "resolve");
        if (c.resolved) {
            EXPECT_EQ(answer.value("id", ""), *c.resolved);
            EXPECT_FALSE(answer.contains("error"));
        } else {
            ASSERT_TRUE(answer["error"].is_string()) << answer;
            EXPECT_TRUE(answer["error"].get<std::string>().starts_with(c.error_starts)) << answer;
            EXPECT_FALSE(answer.contains("id"));
        }
    }
}

TEST_F(LiveTest, MalformedRegistryFailsWithAMessageThatSaysWhatIsWrong) {
    // err_has is a bare pointer. Some rows point into the strings of bad_ids, which is declared
    // before the table and so outlives it.
    struct Case {
        std::string document;
        const char* err_has;
    };
    // Both arguments are raw JSON, quotation marks included, so a row can pass 7 or 1778421600
    // where a string belongs.
    const auto entry = [](const char* id, const char* time) {
        return std::string(R"({"version":2,"ids":[{"id":)") + id + R"(,"last_active":)" + time + "}]}";
    };
    // The table below picks these by index, 0 to 9, so a new entry belongs at the end.
    const std::string bad_ids[] = {
        entry(R"("../etc/passwd")", R"("2026-05-10T14:00:00Z")"),
        entry(R"("")", R"("2026-05-10T14:00:00Z")"),
        entry(R"("/abs")", R"("2026-05-10T14:00:00Z")"),
        entry(R"("..")", R"("2026-05-10T14:00:00Z")"),
        entry(R"("fenwit")", R"("yesterday")"),
        entry(R"("fenwit")", R"("2026-02-30T00:00:00Z")"),
        entry(R"("fenwit")", R"("2026-05-10T14:00:00")"),
        entry(R"("fenwit")", R"("2026-05-10T14:00:00.5Z")"),
        entry(R"("fenwit")", "1778421600"),
        entry("7", R"("2026-05-10T14:00:00Z")"),
    };
    const Case cases[] = {
        {"", "not valid JSON"},
        {"{", "not valid JSON"},
        {R"({"version":2,"ids":[]} trailing)", "not valid JSON"},
        // Exactly one value and nothing after it: not even behind a NUL byte,
        // which a parser may take for the end of the text.
        {std::string(R"({"version":2,"ids":[]})") + std::string("\0garbage", 8),
         "not valid JSON: parse error at line 1, column 23: NUL byte after the JSON value"},
        {std::string("{\"version\":2,\n\"ids\":[]}\n\n\0", 26),
         "not valid JSON: parse error at line 4, column 1: NUL byte after the JSON value"},
        {std::string("\xef\xbb\xbf") + R"({"version":2,"ids":[]})",
         "not valid JSON: parse error at line 1, column 1: byte order mark"},
        {"{\"version\":2,\"ids\":[{\"id\":\"a\xff\",\"last_active\":\"2026-05-10T14:00:00Z\"}]}", "not valid JSON"},
        // A number too large for a double fails in the parser, not later.
        {R"({"version":1e400,"ids":[]})", "not valid JSON: [json.exception.out_of_range.406] number overflow"},
        {"[]", "not a JSON object"},
        {R"("registry")", "not a JSON object"},
        {R"({"ids":[]})", R"("version" is missing)"},
        {R"({"version":1,"ids":[]})", R"("version" is 1; only version 2)"},
        {R"({"version":3,"ids":[]})", R"("version" is 3; only version 2)"},
        {R"({"version":"2","ids":[]})", R"("version" is "2")"},
        {R"({"version":2.0,"ids":[]})", R"("version" is 2.0)"},
        {R"({"version":-2,"ids":[]})", R"("version" is -2)"},
        {R"({"version":2})", R"("ids" is missing)"},
        {R"({"version":2,"ids":{}})", R"("ids" is {}, not an array)"},
        // A value is shown compactly, members in name order, odd bytes escaped.
        {R"({"version":[1,{"b":[true,null],"a":"x\u00e9\u0001"},-2.5,[],{}],"ids":[]})",
         R"("version" is [1,{"a":"x\xc3\xa9\\u0001","b":[true,null]},-2.5,[],{}]; only version 2)"},
        {R"({"version":2,"ids":null})", R"("ids" is null, not an array)"},
        {R"({"version":2,"ids":["fenwit"]})", R"("ids"[0] is "fenwit", not an object)"},
        {R"({"version":2,"ids":[{"last_active":"2026-05-10T14:00:00Z"}]})", R"("ids"[0]."id" is missing)"},
        {bad_ids[9].c_str(), R"("ids"[0]."id" is missing or not a string)"},
        {R"({"version":2,"ids":[{"id":"a","last_active":"2026-05-10T14:00:00Z"},{"id":"b"}]})",
         R"("ids"[1]."last_active" is missing)"},
        {bad_ids[8].c_str(), R"("ids"[0]."last_active" is missing or not a string)"},
        {bad_ids[0].c_str(), R"("../etc/passwd" is not an agent id)"},
        {bad_ids[1].c_str(), R"("" is not an agent id)"},
        {bad_ids[2].c_str(), R"("/abs" is not an agent id)"},
        {bad_ids[3].c_str(), R"(".." is not an agent id)"},
        {bad_ids[4].c_str(), R"("yesterday" is not a UTC time)"},
        {bad_ids[5].c_str(), R"("2026-02-30T00:00:00Z" is not a UTC time)"},
        {bad_ids[6].c_str(), R"("2026-05-10T14:00:00" is not a UTC time)"},
        {bad_ids[7].c_str(), R"("2026-05-10T14:00:00.5Z" is not a UTC time)"},
        {R"({"version":2,"ids":[{"id":"a","last_active":"2026-05-10T14:00:00Z"},)"
         R"({"id":"a","last_active":"2026-05-09T14:00:00Z"}]})",
         R"("ids"[1]."id" "a" is listed twice)"},
        {R"({"version":2,"ids":[],"last_used":5})", R"("last_used" is 5, not a string)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(printable(c.document));
        write_registry(c.document);
        // A malformed registry must fail both ways of asking. With --resolve this means exit
        // status 1 and no JSON, unlike an id that a well-formed registry does not list, which is
        // answered with status 0.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"pick-spec"}, std::vector<std::string>{"pick-spec", "--resolve", "a"}}) {
            const auto outcome = live(args);
            EXPECT_EQ(outcome.exit, 1);
            EXPECT_EQ(outcome.out, "");
            EXPECT_TRUE(contains(outcome.err, "error: malformed agent registry ")) << outcome.err;
            EXPECT_TRUE(contains(outcome.err, c.err_has)) << outcome.err;
        }
    }
}

TEST_F(LiveTest, RegistryParseErrorsShowOddBytesEscapedLikeEveryOtherMessage) {
    struct Case {
        const char* what;
        std::string document;
        std::string escaped;  // what the parser's message quotes, as shown
    };
    // The expected texts are raw literals: \xff there is four characters, not a byte. The parser
    // quotes what it had read of the token, so the text for half a byte order mark stops at the
    // brace. In the last row the valid dash is escaped byte by byte too, and the document's one
    // backslash before q appears doubled.
    const Case cases[] = {
        {"byte that starts no character", "{\"version\":2,\"ids\":[],\"last_used\":\"a\xff\"}", R"('"a\xff')"},
        {"unfinished character", "{\"version\":2,\"ids\":[],\"last_used\":\"\xc3\"}", R"('"\xc3"')"},
        {"overlong form", "{\"version\":2,\"ids\":[],\"last_used\":\"\xc0\xaf\"}", R"('"\xc0')"},
        {"odd byte outside a string", "{\"version\":\xe9}", R"('"version":\xe9')"},
        {"half a byte order mark", "\xef\xbb{}", R"('\xef\xbb{')"},
        {"valid character before a bad escape", "{\"version\":2,\"last_used\":\"\xe2\x80\x94\\q\"}",
         R"('"\xe2\x80\x94\\q')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_registry(c.document);
        const auto outcome = live({"pick-spec"});
        EXPECT_EQ(outcome.exit, 1);
        EXPECT_EQ(outcome.out, "");
        EXPECT_TRUE(contains(outcome.err, "error: malformed agent registry ")) << outcome.err;
        EXPECT_TRUE(contains(outcome.err, "not valid JSON: ")) << outcome.err;
        EXPECT_TRUE(contains(outcome.err, c.escaped)) << "want " << c.escaped << " in: " << printable(outcome.err);
        // Printable ASCII and the closing line feed, as every message is.
        const bool plain = std::all_of(outcome.err.begin(), outcome.err.end() - 1, [](char ch) {
            return static_cast<unsigned char>(ch) >= 0x20 && static_cast<unsigned char>(ch) < 0x7f;
        });
        EXPECT_TRUE(plain) << printable(outcome.err);
        EXPECT_TRUE(outcome.err.ends_with('\n'));
    }
}

TEST_F(LiveTest, UnreadableRegistryFails) {
    // A directory in the file's place cannot be read whoever runs the test, where permission bits
    // would not stop root. It must not be taken for an absent registry either, which would give
    // starters and exit status 0.
    fs::create_directories(repo / ".claude" / "LIVE_AGENT_IDS.json");
    const auto outcome = live({"pick-spec"});
    EXPECT_EQ(outcome.exit, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(contains(outcome.err, "cannot read the agent registry")) << outcome.err;
}

// --- Refused ids touch no file ---

enum class IdUse { download, clear, save, fork_src, fork_new, resolve };

void PrintTo(IdUse use, std::ostream* out) {
    // Indexed by the enumerator's value, so the names must stay in the order of IdUse. They also
    // become the first part of the test names.
    static constexpr const char* names[] = {"download", "clear", "save", "fork_src", "fork_new", "resolve"};
    *out << names[static_cast<int>(use)];
}

// name goes into the test's name and text is what the tool receives. They are kept apart because
// GoogleTest wants letters, digits and underscores in a name, which a text such as ../etc/passwd
// does not fit.
struct RefusedId {
    const char* name;
    // "@bait" stands for an absolute path inside the sandbox: a tool that
    // used an absolute id as a path would write there and be caught, where a
    // literal "/abs" would have it write outside any sandbox.
    std::string text;

    friend void PrintTo(const RefusedId& id, std::ostream* out) { *out << id.name; }
};

// Gives names such as fork_src_dotdot: the use, printed through its PrintTo, then the id's own
// name.
std::string refused_id_test_name(const ::testing::TestParamInfo<std::tuple<IdUse, RefusedId>>& info) {
    return ::testing::PrintToString(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
}

class RefusedIds : public LiveTest, public ::testing::WithParamInterface<std::tuple<IdUse, RefusedId>> {};

TEST_P(RefusedIds, AreReportedAndTouchNoFile) {
    const auto [use, refused] = GetParam();
    // With .md added, the absolute id names bait.md in the sandbox's root, the file written next.
    const std::string id = refused.text == "@bait" ? (root.path() / "bait").string() : refused.text;
    // Where a path built from the id would land, with something to lose.
    write_bytes(root.path() / "bait.md", "bait");
    // Where ../etc/passwd leads from the tracked directory: psyches/tracked/../etc/passwd.md is
    // psyches/etc/passwd.md.
    write_bytes(state / "psyches" / "etc" / "passwd.md", "bait");
    // A saved context and a listed agent make the rest of the command valid, so the bad id is the
    // one reason left to refuse.
    write_bytes(context_file("good"), "good context");
    write_registry({{"good", 1h}});
    const auto before = snapshot_tree(root.path());

    std::vector<std::string> args;
    // The fork rows pair the bad id with an acceptable one on the other side. With two bad ids the
    // source alone would be reported, and the target's check would go untested.
    switch (use) {
        case IdUse::download: args = {"psyche-download", id}; break;
        case IdUse::clear: args = {"clear-psyche", id}; break;
        case IdUse::save: args = {"context-save", id, "summary"}; break;
        case IdUse::fork_src: args = {"fork", id, "fresh"}; break;
        case IdUse::fork_new: args = {"fork", "good", id}; break;
        case IdUse::resolve: args = {"pick-spec", "--resolve", id}; break;
    }
    const auto outcome = live(args);

    // Compared ahead of the branch for resolve, which returns early, so the check holds for each
    // use.
    EXPECT_EQ(snapshot_tree(root.path()), before);
    const std::string shown = printable(id);
    if (use == IdUse::resolve) {
        EXPECT_EQ(outcome.exit, 0) << outcome.err;
        const json answer = parse_answer(outcome);
        EXPECT_EQ(answer.value("kind", ""), "resolve");
        EXPECT_TRUE(answer.value("error", "").starts_with("invalid agent id: '" + shown + "'")) << answer;
        return;
    }
    EXPECT_EQ(outcome.exit, 1);
    EXPECT_EQ(outcome.out, "");
    // fork has to say which of its two ids is wrong and uses a code for it; the other commands
    // take one id and share a sentence. The text expected right after the id checks that the id is
    // shown in full.
    const std::string expected = use == IdUse::fork_src   ? "error: INVALID_SRC:" + shown + " ("
                                 : use == IdUse::fork_new ? "error: INVALID_NEW:" + shown + " ("
                                                          : "error: invalid agent id '" + shown + "': ";
    EXPECT_TRUE(contains(outcome.err, expected)) << "want '" << expected << "' in: " << outcome.err;
}

// Six uses times thirteen ids give 78 tests, each with its own sandbox. good/ matters because a
// context named good exists, and the 65 letters are refused for their number alone, since a by
// itself is accepted as an id.
INSTANTIATE_TEST_SUITE_P(
    Ids, RefusedIds,
    ::testing::Combine(::testing::Values(IdUse::download, IdUse::clear, IdUse::save, IdUse::fork_src, IdUse::fork_new,
                                         IdUse::resolve),
                       ::testing::Values(RefusedId{"climbing", "../etc/passwd"}, RefusedId{"absolute", "@bait"},
                                         RefusedId{"dotdot", ".."}, RefusedId{"dot", "."}, RefusedId{"empty", ""},
                                         RefusedId{"too_long", std::string(65, 'a')}, RefusedId{"slash", "a/b"},
                                         RefusedId{"trailing_slash", "good/"}, RefusedId{"backslash", "a\\b"},
                                         RefusedId{"space", "bad id"}, RefusedId{"control_byte", "id\x01"},
                                         RefusedId{"high_byte", "id\xff"}, RefusedId{"utf8", "caf\xc3\xa9"})),
    refused_id_test_name);

// --- Saved contexts ---

TEST_F(LiveTest, ContextSaveThenPsycheDownloadGivesTheSummaryBack) {
    // Headings, line feeds and UTF-8 in a summary must come back as they went in, and --help in
    // this place is text to save, not an option. The rows overwrite one context, which the last
    // check relies on.
    const std::string summaries[] = {
        "inline-summary",
        "first line\nsecond line\n",
        "# a heading of its own\n\n- a list\n",
        "caf\xc3\xa9 \xe2\x80\x94 na\xc3\xafve",
        "--help",
    };
    for (const auto& summary : summaries) {
        SCOPED_TRACE(summary);
        const auto saved = live({"context-save", "testid", summary});
        ASSERT_EQ(saved.exit, 0) << saved.err;
        const auto downloaded = live({"psyche-download", "testid"});
        EXPECT_EQ(downloaded.exit, 0) << downloaded.err;
        EXPECT_TRUE(contains(downloaded.out, summary)) << downloaded.out;
        EXPECT_EQ(downloaded.out, read_bytes(context_file("testid")));
    }
    // Each save replaced the one before.
    EXPECT_FALSE(contains(read_bytes(context_file("testid")), "inline-summary"));
}

TEST_F(LiveTest, ContextSaveWritesThroughNoLinkPlantedInTheTrackedDirectory) {
    struct Case {
        const char* what;
        std::string link;  // its name in the tracked directory
        bool target_exists;
    };
    // A save that opened a predictable temporary name would follow the link: with a target it
    // would overwrite outside.txt, without one it would create it. The third row puts the link at
    // the final name, which must be replaced and not written through.
    const Case cases[] = {
        {"link where a fixed temporary name would be", "testid.md.partial", true},
        {"dangling link where a fixed temporary name would be", "testid.md.partial", false},
        {"the context file itself a link", "testid.md", true},
    };
    const fs::path outside = root.path() / "outside.txt";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Rows start from nothing, so neither a link nor a target of the row before can decide the
        // result.
        fs::remove_all(state);
        fs::remove(outside);
        if (c.target_exists) {
            write_bytes(outside, "outside");
        }
        fs::create_directories(tracked());
        if (const auto planted = test::plant_symlink(outside, tracked() / c.link); !planted) {
            GTEST_SKIP() << "no symbolic link here: " << planted.error().message();
        }

        const auto outcome = live({"context-save", "testid", "the summary"});
        EXPECT_EQ(outcome.exit, 0) << outcome.err;
        if (c.target_exists) {
            EXPECT_EQ(read_bytes(outside), "outside");
        } else {
            // symlink_status does not follow links, so even a dangling link created there would
            // count as something.
            EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
        }
        // The context must now be a regular file itself; status would follow a link and not see
        // the difference.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(context_file("testid"))));
        EXPECT_TRUE(contains(read_bytes(context_file("testid")), "the summary"));
    }
}

TEST_F(LiveTest, ContextSaveAndForkWriteNothingThroughALinkOutOfTheStateDirectory) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string link;  // its name in the tracked directory
        bool directory;    // a link to the outside directory, else to a file in it
        bool junction;     // Windows' own kind of directory link
        int exit;
    };
    // Saving may replace what stands at the name, so a link to a file gives way to a regular file.
    // fork must not overwrite, so a link at the new name gives status 1, whether it leads to a
    // file or a directory.
    const Case cases[] = {
        {"save: the context file a link to a file",
         {"context-save", "testid", "summary"},
         "testid.md",
         false,
         false,
         0},
        {"save: the context file a link to a directory",
         {"context-save", "testid", "summary"},
         "testid.md",
         true,
         false,
         -1},
        {"fork: the new context a link to a file", {"fork", "src", "new"}, "new.md", false, false, 1},
        {"fork: the new context a link to a directory", {"fork", "src", "new"}, "new.md", true, false, 1},
        // Made on Windows only.
        {"save: the context file a junction", {"context-save", "testid", "summary"}, "testid.md", true, true, -1},
        {"fork: the new context a junction", {"fork", "src", "new"}, "new.md", true, true, 1},
    };
    const fs::path outside = root.path() / "outside";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(state);
        fs::remove_all(outside);
        write_bytes(outside / "file.md", "outside");
        // fork needs a source, and writing it also makes the tracked directory that the link is
        // planted in.
        write_bytes(context_file("src"), "source");
        const fs::path target = c.directory ? outside : outside / "file.md";
        const fs::path link = tracked() / c.link;
        const auto planted =
            c.junction ? test::plant_junction(target, link) : test::plant_symlink(target, link, c.directory);
        // Goes on to the next row instead of skipping the test, since a system may allow one kind
        // of link and not another.
        if (!planted) {
            std::cout << "note: " << c.what << ": the link cannot be made here (" << planted.error().message()
                      << "), so not tried\n";
            continue;
        }
        const auto before = snapshot_tree(outside);
        const auto outcome = live(c.args);
        // A link replaced by the file is as good as a refusal (-1: either).
        if (c.exit >= 0) {
            EXPECT_EQ(outcome.exit, c.exit) << outcome.err;
        }
        EXPECT_EQ(snapshot_tree(outside), before);
        if (outcome.exit == 0) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));
        }
    }
}

TEST_F(LiveTest, ContextSaveThatCannotReplaceTheFileLeavesNoTemporaryFile) {
    // A directory with something in it stands where the file should go, so putting the new text in
    // place fails. The snapshot then shows that the directory was kept and that no temporary
    // sibling remains.
    fs::create_directories(context_file("testid") / "inside");
    const auto before = snapshot_tree(root.path());
    const auto outcome = live({"context-save", "testid", "summary"});
    EXPECT_EQ(outcome.exit, 1);
    EXPECT_TRUE(contains(outcome.err, "error: cannot replace " + context_file("testid").string() + ": "))
        << outcome.err;
    EXPECT_EQ(snapshot_tree(root.path()), before);
}

TEST_F(LiveTest, ConcurrentSavesOfOneContextLeaveOneWholeTextAndNoStrayFile) {
    // Eight writers over 40 rounds make 320 saves, started eight at a time, because a race may not
    // show in a single round.
    constexpr std::size_t writers = 8;
    constexpr int rounds = 40;
    // Of different lengths, so that a mix of two cannot pass for either.
    std::vector<std::string> summaries;
    for (std::size_t i = 0; i < writers; ++i) {
        summaries.push_back(std::string(4096 + 1000 * i, static_cast<char>('a' + i)));
    }
    // The file each summary leaves when saved alone.
    std::set<std::string> whole;
    for (const auto& summary : summaries) {
        ASSERT_EQ(live({"context-save", "testid", summary}).exit, 0);
        whole.insert(read_bytes(context_file("testid")));
    }
    ASSERT_EQ(whole.size(), writers);

    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Sized beforehand, so each thread writes its own element and none moves the vector.
        std::vector<Outcome> outcomes(writers);
        {
            // Declared before the threads, so it outlives them. The inner block ends once they are
            // joined, and outcomes is read after that.
            runner::test_support::StartLine start(static_cast<std::ptrdiff_t>(writers));
            std::vector<std::thread> threads;
            for (std::size_t i = 0; i < writers; ++i) {
                // i is captured by value because the loop changes it while earlier threads run.
                // start holds the threads back so that the saves begin together.
                threads.emplace_back([&, i] {
                    start.arrive_and_wait();
                    outcomes[i] = live({"context-save", "testid", summaries[i]});
                });
            }
            // Joined before the ASSERTs below: those return from the test on failure, and
            // destroying a thread not yet joined would end the process.
            for (std::thread& thread : threads) thread.join();
        }
        for (const auto& outcome : outcomes) {
            ASSERT_EQ(outcome.exit, 0) << outcome.err;
        }
        // Which writer finishes last is open, so the test can ask just for membership in the set.
        // A blend of two texts, or one cut short, is not in it.
        ASSERT_TRUE(whole.contains(read_bytes(context_file("testid")))) << "the saved context is no summary whole";
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(tracked())) {
            names.push_back(entry.path().filename().string());
        }
        ASSERT_EQ(names, std::vector<std::string>{"testid.md"});
    }
}

TEST_F(LiveTest, PsycheDownloadPrintsTheBytesUnchanged) {
    // An empty context is a success with empty output, not an absent one. The binary row is built
    // with an explicit length, which carries it past the NUL, and holds a \r\n pair and bytes that
    // are no UTF-8; the last row is 307,200 bytes long.
    const std::string contexts[] = {
        "test context",
        "",
        std::string("binary \xff\xfe\0 and \r\n line ends, no final newline", 44),
        std::string(300 * 1024, 'x'),
    };
    for (const auto& bytes : contexts) {
        write_bytes(context_file("testid"), bytes);
        const auto outcome = live({"psyche-download", "testid"});
        EXPECT_EQ(outcome.exit, 0) << outcome.err;
        EXPECT_EQ(outcome.out, bytes);
    }
}

TEST_F(LiveTest, PsycheDownloadOfADirectoryFails) {
    fs::create_directories(context_file("testid"));
    const auto outcome = live({"psyche-download", "testid"});
    EXPECT_EQ(outcome.exit, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(contains(outcome.err, "is not a regular file")) << outcome.err;
}

TEST_F(LiveTest, ContextSaveRefusesAnEmptySummaryAndKeepsTheOldContext) {
    // The refusal has to come before the old file is touched, which the old text still in place
    // shows.
    write_bytes(context_file("testid"), "old");
    const auto outcome = live({"context-save", "testid", ""});
    EXPECT_EQ(outcome.exit, 1);
    EXPECT_TRUE(contains(outcome.err, "summary is empty")) << outcome.err;
    EXPECT_EQ(read_bytes(context_file("testid")), "old");
}

TEST_F(LiveTest, ContextSaveReportsAStateDirectoryItCannotCreate) {
    write_bytes(state / "psyches", "a file where a directory belongs");
    const auto outcome = live({"context-save", "testid", "summary"});
    EXPECT_EQ(outcome.exit, 1);
    EXPECT_TRUE(contains(outcome.err, "error: cannot create " + (state / "psyches" / "tracked").string()))
        << outcome.err;
}

TEST_F(LiveTest, ClearPsycheRemovesTheContextAndOnlyThatOne) {
    write_bytes(context_file("testid"), "test context");
    write_bytes(context_file("other"), "other context");
    const auto cleared = live({"clear-psyche", "testid"});
    EXPECT_EQ(cleared.exit, 0) << cleared.err;
    EXPECT_FALSE(fs::exists(context_file("testid")));
    EXPECT_TRUE(fs::exists(context_file("other")));

    // Clearing twice is allowed: the second run has nothing to remove, says so and exits 0.
    // Downloading the cleared context fails, so the two commands treat an absent context
    // differently.
    const auto again = live({"clear-psyche", "testid"});
    EXPECT_EQ(again.exit, 0);
    EXPECT_TRUE(contains(again.err, "Nothing to clear")) << again.err;
    EXPECT_EQ(live({"psyche-download", "testid"}).exit, 1);
}

TEST_F(LiveTest, ForkCopiesTheSourceContext) {
    // The heading names src, and the copy keeps it: fork copies bytes and rewrites nothing. The
    // 0xff byte shows that the content need not be valid UTF-8.
    const std::string bytes("# Context of src\n\nsome \xff bytes\n", 30);
    write_bytes(context_file("src"), bytes);
    const auto outcome = live({"fork", "src", "new"});
    EXPECT_EQ(outcome.exit, 0) << outcome.err;
    EXPECT_EQ(read_bytes(context_file("new")), bytes);
    EXPECT_EQ(read_bytes(context_file("src")), bytes);
}

TEST_F(LiveTest, ForkRefusals) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string err_has;
    };
    // The order of the checks is pinned: with a/x and b/y the source is named, and ../ghost is
    // called invalid, not without context. A fork onto itself is refused like any other existing
    // target, since src already has a context.
    const Case cases[] = {
        {"source without context", {"fork", "ghost", "new"}, "error: NO_CONTEXT:ghost ("},
        {"existing target", {"fork", "src", "taken"}, "error: EXISTS:taken ("},
        {"fork onto itself", {"fork", "src", "src"}, "error: EXISTS:src ("},
        {"invalid source before a missing context", {"fork", "../ghost", "new"}, "error: INVALID_SRC:../ghost ("},
        {"invalid target", {"fork", "src", "../etc/passwd"}, "error: INVALID_NEW:../etc/passwd ("},
        {"both invalid: the source is named", {"fork", "a/x", "b/y"}, "error: INVALID_SRC:a/x ("},
    };
    write_bytes(context_file("src"), "source");
    write_bytes(context_file("taken"), "taken");
    const auto before = snapshot_tree(root.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto outcome = live(c.args);
        EXPECT_EQ(outcome.exit, 1);
        EXPECT_EQ(outcome.out, "");
        EXPECT_TRUE(contains(outcome.err, c.err_has)) << outcome.err;
        EXPECT_EQ(snapshot_tree(root.path()), before);
    }
}

// --- Listings ---

TEST_F(LiveTest, ListShowsTheLiveMarkersSorted) {
    // Written in reverse order, so that the sorting shows. The name with spaces is no valid id and
    // the directory is no marker file; both are left out without a message.
    write_bytes(state / "live" / "zeta", "");
    write_bytes(state / "live" / "alpha", "");
    write_bytes(state / "live" / "not an id", "");
    fs::create_directories(state / "live" / "a-directory");
    const auto outcome = live({"list"});
    EXPECT_EQ(outcome.exit, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "alpha\nzeta\n");
    EXPECT_EQ(outcome.err, "");
}

TEST_F(LiveTest, ListPsychesShowsTheSavedContextsSorted) {
    write_bytes(context_file("plixter"), "p");
    write_bytes(context_file("fenwit"), "f");
    // Entries count when they end in .md and the part before it is an id. fenwit.md.q7Rz2K has the
    // wrong ending; ..md has the right one but leaves a single dot, which is refused as an id;
    // a-directory.md would pass on its name but is a directory.
    write_bytes(state / "psyches" / "tracked" / "notes.txt", "");
    // What an interrupted save may leave, under a fixed or a random name.
    write_bytes(state / "psyches" / "tracked" / "fenwit.md.partial", "");
    write_bytes(state / "psyches" / "tracked" / "fenwit.md.3f9c2a7b1e04d5c6.partial", "");
    write_bytes(state / "psyches" / "tracked" / "fenwit.md.q7Rz2K", "");
    write_bytes(state / "psyches" / "tracked" / "..md", "");
    fs::create_directories(context_file("a-directory"));
    const auto outcome = live({"list-psyches"});
    EXPECT_EQ(outcome.exit, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "fenwit\nplixter\n");
    EXPECT_EQ(outcome.err, "");
}

TEST_F(LiveTest, ListingsReportAStateDirectoryTheyCannotRead) {
    // An absent directory means an empty list, but a file in its place is an error, or a broken
    // state directory would look like one without agents.
    write_bytes(state / "live", "a file where a directory belongs");
    const auto outcome = live({"list"});
    EXPECT_EQ(outcome.exit, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(contains(outcome.err, "error: cannot read " + (state / "live").string())) << outcome.err;
}

// --- State directory ---

TEST_F(LiveTest, StateDirectoryDefaultsToDotZebInHome) {
    // The fixture sets ZEB_HOME, so the unset pass has to erase it. Removing .zeb before each pass
    // keeps the file of the first from satisfying the second.
    for (const auto& zeb_home : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        if (zeb_home) {
            env["ZEB_HOME"] = *zeb_home;
        } else {
            env.erase("ZEB_HOME");
        }
        fs::remove_all(home / ".zeb");
        EXPECT_EQ(live({"context-save", "testid", "summary"}).exit, 0);
        EXPECT_TRUE(fs::exists(home / ".zeb" / "psyches" / "tracked" / "testid.md"));
    }
}

// The UTF-8 text of a path, as the tool's environment holds it.
std::string utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

TEST_F(LiveTest, StateDirectoryMayHaveAnyName) {
    // Latin letters with accents and Japanese ones, which no one ANSI code
    // page holds together.
    const fs::path name = u8"h\u00f6m\u00e9 \u65e5\u672c";
    const fs::path other = root.path() / name;
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        fs::path state;
        bool windows_only = false;
    };
    const Case cases[] = {
        {"ZEB_HOME", {{"ZEB_HOME", utf8(other / "state")}}, other / "state"},
        {"HOME", {{"HOME", utf8(other)}}, other / ".zeb"},
        {"USERPROFILE", {{"USERPROFILE", utf8(other)}}, other / ".zeb", true},
    };
    for (const auto& c : cases) {
        if (c.windows_only && !on_windows) continue;
        SCOPED_TRACE(c.what);
        fs::remove_all(other);
        // Replaces the environment as a whole. With the fixture's ZEB_HOME left in, HOME and
        // USERPROFILE would not be reached.
        env = c.env;
        const auto saved = live({"context-save", "testid", "summary"});
        ASSERT_EQ(saved.exit, 0) << saved.err;
        const fs::path file = c.state / "psyches" / "tracked" / "testid.md";
        EXPECT_TRUE(contains(read_bytes(file), "summary"));
        // The message shows the path as readable UTF-8, not escaped byte by byte as an odd id
        // would be.
        EXPECT_TRUE(contains(saved.err, " to " + utf8(file) + ".")) << saved.err;
        EXPECT_EQ(live({"list-psyches"}).out, "testid\n");
        EXPECT_EQ(live({"psyche-download", "testid"}).out, read_bytes(file));
        EXPECT_EQ(live({"fork", "testid", "copy"}).exit, 0);
        EXPECT_EQ(read_bytes(c.state / "psyches" / "tracked" / "copy.md"), read_bytes(file));
    }
}

TEST_F(LiveTest, StateDirectoryVariablesAreReadInOrder) {
    const fs::path first = root.path() / "first";
    const fs::path second = root.path() / "second";
    // The rows of one system only.
    enum class Only : std::uint8_t { none, windows, posix };
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        std::optional<fs::path> state;  // nullopt: no state directory at all
        Only only = Only::none;
    };
    // The rows give the search order: ZEB_HOME as it stands, then .zeb under HOME, then on Windows
    // .zeb under USERPROFILE. An empty value is passed over as if unset. The last two rows leave
    // nothing usable: a POSIX system must not take USERPROFILE for a home.
    const Case cases[] = {
        {"ZEB_HOME before HOME", {{"ZEB_HOME", first.string()}, {"HOME", second.string()}}, first},
        {"an empty ZEB_HOME is unset", {{"ZEB_HOME", ""}, {"HOME", second.string()}}, second / ".zeb"},
        // Windows programs find the user's folder in USERPROFILE, after HOME.
        {"HOME before USERPROFILE",
         {{"HOME", first.string()}, {"USERPROFILE", second.string()}},
         first / ".zeb",
         Only::windows},
        {"an empty HOME is unset", {{"HOME", ""}, {"USERPROFILE", second.string()}}, second / ".zeb", Only::windows},
        {"USERPROFILE alone", {{"USERPROFILE", second.string()}}, second / ".zeb", Only::windows},
        {"an empty USERPROFILE", {{"USERPROFILE", ""}}, std::nullopt, Only::windows},
        {"USERPROFILE is Windows'", {{"USERPROFILE", second.string()}}, std::nullopt, Only::posix},
    };
    for (const auto& c : cases) {
        // Skips the rows of the other system: on POSIX the compared value is windows, on Windows
        // it is posix. Rows marked none never match.
        if (c.only == (on_windows ? Only::posix : Only::windows)) continue;
        SCOPED_TRACE(c.what);
        fs::remove_all(first);
        fs::remove_all(second);
        env = c.env;
        const auto outcome = live({"context-save", "testid", "summary"});
        if (!c.state) {
            EXPECT_EQ(outcome.exit, 1);
            EXPECT_TRUE(contains(outcome.err, "error: cannot find the state directory")) << outcome.err;
            EXPECT_FALSE(fs::exists(first) || fs::exists(second));
            continue;
        }
        EXPECT_EQ(outcome.exit, 0) << outcome.err;
        EXPECT_TRUE(fs::is_regular_file(*c.state / "psyches" / "tracked" / "testid.md"));
    }
}

TEST_F(LiveTest, WithoutZebHomeOrHomeStateCommandsFail) {
    // Leaves no USERPROFILE either, as the map is the whole environment the tool sees, so the
    // result is the same on Windows.
    env.clear();
    // The operands are valid in number and form, so that finding the state directory is the step
    // that fails.
    const std::vector<std::string> commands[] = {
        {"list"},
        {"list-psyches"},
        {"psyche-download", "testid"},
        {"clear-psyche", "testid"},
        {"context-save", "testid", "summary"},
        {"fork", "a", "b"},
    };
    const auto before = snapshot_tree(root.path());
    for (const auto& args : commands) {
        SCOPED_TRACE(args.front());
        const auto outcome = live(args);
        EXPECT_EQ(outcome.exit, 1);
        EXPECT_EQ(outcome.out, "");
        EXPECT_TRUE(contains(outcome.err, "error: cannot find the state directory: set ZEB_HOME")) << outcome.err;
    }
    EXPECT_EQ(snapshot_tree(root.path()), before);
    // The picker needs no state directory.
    EXPECT_EQ(live({"pick-spec"}).exit, 0);
}

// --- pulse-wait ---

TEST_F(LiveTest, PulseWaitSleepsForPeriodsOfAtLeastAMinute) {
    struct Case {
        std::string period;
        int exit;
        std::optional<seconds> slept;
        std::string err_has;
    };
    // Status 1 means a whole number below the minimum, -120 included; status 2 means no usable
    // number. 0060 is read as decimal 60. The last row has 20 digits, more than 64 bits hold, and
    // must be refused as invalid, not wrapped or cut to a period that could pass.
    const Case cases[] = {
        {"60", 0, 60s, ""},
        {"3600", 0, 3600s, ""},
        {"0060", 0, 60s, ""},
        {"59", 1, std::nullopt, "error: Minimum pulse period is 60 seconds"},
        {"10", 1, std::nullopt, "error: Minimum pulse period is 60 seconds"},
        {"0", 1, std::nullopt, "error: Minimum pulse period is 60 seconds"},
        {"-120", 1, std::nullopt, "error: Minimum pulse period is 60 seconds"},
        {"", 2, std::nullopt, "error: invalid pulse period '': expected a whole number of seconds"},
        {"abc", 2, std::nullopt, "error: invalid pulse period 'abc'"},
        {"60s", 2, std::nullopt, "error: invalid pulse period '60s'"},
        {" 60", 2, std::nullopt, "error: invalid pulse period ' 60'"},
        {"+60", 2, std::nullopt, "error: invalid pulse period '+60'"},
        {"1e3", 2, std::nullopt, "error: invalid pulse period '1e3'"},
        {"60.5", 2, std::nullopt, "error: invalid pulse period '60.5'"},
        {"99999999999999999999", 2, std::nullopt, "error: invalid pulse period '99999999999999999999'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.period);
        sleeps.clear();
        const auto outcome = live({"pulse-wait", c.period});
        EXPECT_EQ(outcome.exit, c.exit);
        EXPECT_EQ(outcome.out, "");
        EXPECT_TRUE(contains(outcome.err, c.err_has)) << outcome.err;
        if (c.slept) {
            // Exactly one sleep of the full period, not several short ones; sleeps was cleared
            // above, so earlier rows do not count.
            EXPECT_EQ(sleeps, std::vector<seconds>{*c.slept});
        } else {
            EXPECT_TRUE(sleeps.empty());
        }
        if (c.exit == 2) {
            EXPECT_TRUE(contains(outcome.err, "Usage: kivo live pulse-wait <SECONDS>")) << outcome.err;
        }
    }
}

// --- Command line ---

TEST_F(LiveTest, UsageErrorsExitTwoWithUsageOnStandardError) {
    struct Case {
        std::vector<std::string> args;
        std::string err_has;
    };
    // The usage text belongs to the level at which parsing stopped: the tool, "kivo live" or a
    // single subcommand. Names are case-sensitive, and a line feed in one is shown as \x0a.
    // "pick-spec fenwit" and "pick-spec --resolve" pass the general count of 0 to 2 operands, so
    // the handler itself has to refuse them; "--resolve a b" has three and fails before it.
    const Case cases[] = {
        {{}, "error: a command is required\n\nUsage: kivo <COMMAND>"},
        {{"foobar"}, "error: unrecognized subcommand 'foobar'\n\nUsage: kivo <COMMAND>"},
        {{"--verbose"}, "error: unexpected argument '--verbose'\n\nUsage: kivo <COMMAND>"},
        {{"live"}, "error: 'kivo live' requires a subcommand\n\nUsage: kivo live <COMMAND>"},
        {{"live", "foobar"}, "error: unrecognized subcommand 'foobar'\n\nUsage: kivo live <COMMAND>"},
        {{"live", "LIST"}, "error: unrecognized subcommand 'LIST'"},
        {{"live", "bad\nname"}, "error: unrecognized subcommand 'bad\\x0aname'"},
        {{"live", "list", "extra"}, "error: wrong number of arguments for 'list'\n\nUsage: kivo live list\n"},
        {{"live", "list-psyches", "-v"}, "Usage: kivo live list-psyches\n"},
        {{"live", "pulse-wait"}, "Usage: kivo live pulse-wait <SECONDS>"},
        {{"live", "pulse-wait", "60", "60"}, "Usage: kivo live pulse-wait <SECONDS>"},
        {{"live", "psyche-download"}, "Usage: kivo live psyche-download <ID>"},
        {{"live", "clear-psyche", "a", "b"}, "Usage: kivo live clear-psyche <ID>"},
        {{"live", "context-save", "testid"}, "Usage: kivo live context-save <ID> <SUMMARY>"},
        {{"live", "fork", "ghost-src"}, "Usage: kivo live fork <SRC> <NEW>"},
        {{"live", "fork", "a", "b", "c"}, "Usage: kivo live fork <SRC> <NEW>"},
        {{"live", "pick-spec", "fenwit"}, "error: unexpected argument 'fenwit'"},
        {{"live", "pick-spec", "--resolve"}, "error: unexpected argument '--resolve'"},
        {{"live", "pick-spec", "--resolv", "a"}, "Usage: kivo live pick-spec [--resolve <ID>]"},
        {{"live", "pick-spec", "--resolve", "a", "b"}, "Usage: kivo live pick-spec [--resolve <ID>]"},
    };
    const auto before = snapshot_tree(root.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // Goes through run_kivo, because the rows write out "live" themselves and some have to
        // leave it out.
        const auto outcome = run_kivo(c.args);
        EXPECT_EQ(outcome.exit, 2);
        EXPECT_EQ(outcome.out, "");
        EXPECT_TRUE(contains(outcome.err, c.err_has)) << outcome.err;
    }
    EXPECT_EQ(snapshot_tree(root.path()), before);
}

// Help that was asked for is data: it goes to standard output with status 0 and leaves standard
// error empty, the reverse of a usage error.
TEST_F(LiveTest, HelpGoesToStandardOutputAndSucceeds) {
    struct Case {
        std::vector<std::string> args;
        std::string usage;
    };
    const Case cases[] = {
        {{"--help"}, "Usage: kivo <COMMAND>\n"},
        {{"-h"}, "Usage: kivo <COMMAND>\n"},
        {{"live", "--help"}, "Usage: kivo live <COMMAND>\n"},
        {{"live", "-h"}, "Usage: kivo live <COMMAND>\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto outcome = run_kivo(c.args);
        EXPECT_EQ(outcome.exit, 0);
        EXPECT_TRUE(outcome.out.starts_with(c.usage)) << outcome.out;
        EXPECT_EQ(outcome.err, "");
    }
    // Every subcommand is in the help, so none can be added without it.
    const auto help = run_kivo({"live", "--help"}).out;
    // The fragments start at the beginning of a line and end with a space, so "list" cannot be
    // satisfied by the line for "list-psyches".
    for (const char* name : {"\n  list ", "\n  list-psyches ", "\n  pulse-wait <SECONDS> ", "\n  psyche-download <ID> ",
                             "\n  clear-psyche <ID> ", "\n  context-save <ID> <SUMMARY> ", "\n  fork <SRC> <NEW> ",
                             "\n  pick-spec [--resolve <ID>] "}) {
        EXPECT_TRUE(contains(help, name)) << name;
    }
}

}  // namespace
}  // namespace kivo
