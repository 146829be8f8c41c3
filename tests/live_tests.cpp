// The live suite: fourteen cases that pin what `kivo live` does. Each case
// runs the tool once inside a sandbox home of its own and checks its exit
// code, its output, or the files it leaves behind. What they stand on is in
// live_support.hpp; its helpers report a failure at the line of the case
// that called them.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "live_cases.hpp"
#include "live_support.hpp"
#include "runner/check.hpp"
#include "runner/registration.hpp"

namespace {

using namespace live_suite;

// ---------------------------------------------------------------------------
// The cases
//
// Every case is defined through RUNNER_CASE at the start of a line, which
// also records where its name stands for the registry.

RUNNER_CASE(golden_list_empty) {
    const SandboxHome home = make_home();
    const CommandOutput output = run_golden(home, "list_empty", {"list"}, "failed to run live.sh list");
    // This case compares standard output with its golden file by a call of its own, besides what
    // run_golden does with the same name.
    check_golden_stdout(output, "list_empty");
    // The message is looked for on standard error, which keeps standard output free for the list
    // itself.
    check_contains(output.stderr_text(), "No live agents.",
                   "list_empty stderr should contain 'No live agents.', got: ");
}

RUNNER_CASE(golden_list_psyches_empty) {
    const SandboxHome home = make_home();
    const CommandOutput output =
        run_golden(home, "list_psyches_empty", {"list-psyches"}, "failed to run live.sh list-psyches");
    check_contains(output.stderr_text(), "No psyche agents.",
                   "list_psyches_empty stderr should contain 'No psyche agents.', got: ");
}

RUNNER_CASE(golden_unknown_cmd) {
    const SandboxHome home = make_home();
    // Runs the tool without a golden name, so the exit code and the output are checked by hand
    // below.
    const CommandOutput output = live_command(home).arg("foobar").run("failed to run kivo live foobar");
    runner::check_eq(output.exit_code(), 2,
                     "unknown subcommand should exit 2 (exit code 2 is the error code of the command-line parser)");
    const StreamText err = output.stderr_text();
    check_contains(err, "foobar", "unknown_cmd stderr should mention 'foobar', got: ");
    // Either phrase will do, so the case does not hang on the parser's exact wording. The message
    // is passed as a callable and need not be built when the check holds.
    runner::check(contains(err, "unrecognized subcommand") || contains(err, "Usage"),
                  [&] { return "unknown_cmd stderr should contain usage info, got: " + err; });
}

RUNNER_CASE(golden_pulse_wait_too_short) {
    const SandboxHome home = make_home();
    // 10 lies below the minimum of 60 seconds that the message states, so the command is refused
    // at once instead of waiting.
    const CommandOutput output =
        run_golden(home, "pulse_wait_too_short", {"pulse-wait", "10"}, "failed to run live.sh pulse-wait 10");
    check_contains(output.stderr_text(), "Minimum pulse period is 60 seconds",
                   "pulse_wait_too_short stderr should contain minimum period message, got: ");
}

RUNNER_CASE(golden_psyche_download_none) {
    const SandboxHome home = make_home();
    const CommandOutput output = run_golden(home, "psyche_download_none", {"psyche-download", "testid"},
                                            "failed to run live.sh psyche-download testid");
    // This marker is written with a hyphen, while fork prints NO_CONTEXT with an underscore. They
    // are two separate texts, and changing one does not cover the other.
    check_contains(output.stderr_text(), "NO-CONTEXT:testid",
                   "psyche_download_none stderr should contain 'NO-CONTEXT:testid', got: ");
}

RUNNER_CASE(golden_clear_psyche_none) {
    const SandboxHome home = make_home();
    // The returned output is not used: this case adds no check of its own to run_golden.
    run_golden(home, "clear_psyche_none", {"clear-psyche", "testid"}, "failed to run live.sh clear-psyche testid");
}

RUNNER_CASE(golden_context_save) {
    const SandboxHome home = make_home();
    run_golden(home, "context_save", {"context-save", "testid", "inline-summary"}, "context-save failed");
    // The id given on the command line becomes the file's name, here testid.md, inside the sandbox
    // home.
    const fs::path saved = home.path() / ".zeb/psyches/tracked/testid.md";
    // With an error code passed in, exists() reports trouble as false instead of throwing, so an
    // unreadable path ends in the check's own message.
    std::error_code ignored;
    runner::check(fs::exists(saved, ignored), "context-save should create zeb/psyches/tracked/testid.md");
    // Read only after the file is known to exist, so that a missing file is reported as such and
    // not as a failed read. The text is searched, not compared whole, which leaves room for more
    // than the summary.
    const std::string text = runner::unwrap(read_text(saved));
    check_contains(text, "inline-summary", "context file should contain 'inline-summary', got: ");
}

RUNNER_CASE(golden_psyche_download_exists) {
    const SandboxHome home = make_home();
    // Put in place before the tool runs, at the path where context-save leaves its file. Writing
    // it by hand keeps this case from failing when only saving is broken.
    home.write_file(".zeb/psyches/tracked/testid.md", "test context");
    const CommandOutput output =
        run_golden(home, "psyche_download_exists", {"psyche-download", "testid"}, "psyche-download failed");
    // A context that exists is printed on standard output; the marker for a missing one goes to
    // standard error.
    check_contains(output.stdout_text(), "test context",
                   "psyche_download_exists stdout should contain 'test context', got: ");
}

RUNNER_CASE(fork_no_context_exits_1) {
    const SandboxHome home = make_home();
    const fs::path repo = home.make_dir("repo");
    const CommandOutput output =
        live_command(home).current_dir(repo).args({"fork", "ghost-src", "ghost-new"}).run("fork");
    // A refusal by the command itself exits 1, unlike the 2 that the command-line parser gives for
    // an unknown subcommand.
    runner::check_eq(output.exit_code(), 1);
    check_contains(output.stderr_text(), "NO_CONTEXT:ghost-src",
                   "fork_no_context stderr should contain 'NO_CONTEXT:ghost-src', got: ");
}

RUNNER_CASE(fork_invalid_src_id_rejected) {
    const SandboxHome home = make_home();
    const fs::path repo = home.make_dir("repo");
    // The source id would climb out of its directory if used as part of a path. The second id is
    // well formed, so the refusal can only be about the first.
    const CommandOutput output =
        live_command(home).current_dir(repo).args({"fork", "../etc/passwd", "safe-new"}).run("fork");
    runner::check_eq(output.exit_code(), 1);
    // A missing source exits 1 as well, so the exit code alone would not show that the id was
    // refused. The marker tells the two apart.
    check_contains(output.stderr_text(),
                   "INVALID_SRC:", "fork_invalid_src stderr should contain 'INVALID_SRC:', got: ");
}

RUNNER_CASE(pick_spec_zero_agents_emits_prompt_new) {
    const SandboxHome home = make_home();
    // The first label expected below, "repo-bug-handler", begins with this directory's name, so
    // keep the two in step.
    const fs::path repo = home.make_dir("repo");
    const CommandOutput output = live_command(home).current_dir(repo).arg("pick-spec").run("pick-spec failed");
    runner::check_eq(output.exit_code(), 0, [&] { return "pick-spec should exit 0; stderr=" + output.stderr_text(); });
    const StreamText text = output.stdout_text();
    // White space around the answer, such as a final line end, is cut off before parsing.
    auto parsed = parse_json(trim_white_space(text));
    if (!parsed.has_value()) {
        // The case has to end here, since the value is taken from parsed right after. The message
        // carries both the parser's reason and the text it was given.
        runner::fail("invalid JSON: " + parsed.error().message + " \u2014 stdout: " + text);
    }
    const json answer = std::move(parsed).value();
    runner::check_eq(member(answer, "kind"), Text{"prompt-new"});
    const JsonAt options = member(answer, "options");
    // The kind is checked before the length and the elements, so an answer without the array fails
    // on that and not on a puzzling count.
    check_answer(options.is_array(), options, "an array", "options array");
    runner::check_eq(length(options), std::size_t{3}, "prompt-new surfaces top-3 starters");
    // Only the first starter is pinned by name; the other two are merely counted.
    runner::check_eq(member(element(options, 0), "label"), Text{"repo-bug-handler"});
}

RUNNER_CASE(pick_spec_one_offline_agent_emits_auto) {
    const SandboxHome home = make_home();
    // The registry has to be in place before the tool starts. A single agent, also the last one
    // used, leaves nothing to choose between.
    write_agent_registry(
        home, R"({"version":2,"ids":[{"id":"fenwit","last_active":"2026-05-10T14:00:00Z"}],"last_used":"fenwit"})");
    const CommandOutput output =
        live_command(home).current_dir(home.path() / "repo").arg("pick-spec").run("pick-spec failed");
    runner::check_eq(output.exit_code(), 0);
    const json answer = parse_answer(output, "valid JSON on auto");
    // With one agent the answer names it directly under "id"; no list of options is checked,
    // unlike in the cases that offer a choice.
    runner::check_eq(member(answer, "kind"), Text{"auto"});
    runner::check_eq(member(answer, "id"), Text{"fenwit"});
}

RUNNER_CASE(pick_spec_three_offline_agents_emits_pick_sorted_by_recency) {
    const SandboxHome home = make_home();
    // The registry is built from the present time, not from a fixed date as in the case above,
    // because the descriptions checked below tell how long ago an agent was active.
    write_agent_registry(home, three_agent_registry(std::chrono::system_clock::now()));
    const CommandOutput output =
        live_command(home).current_dir(home.path() / "repo").arg("pick-spec").run("pick-spec failed");
    runner::check_eq(output.exit_code(), 0);
    const json answer = parse_answer(output, "valid JSON on pick");
    runner::check_eq(member(answer, "kind"), Text{"pick"});
    const JsonAt options = member(answer, "options");
    check_answer(options.is_array(), options, "an array", "options array");
    runner::check_eq(length(options), std::size_t{3});
    // The labels are checked by position, since the order is the point: the most recently active
    // agent comes first. The same three in another order must fail.
    runner::check_eq(member(element(options, 0), "label"), Text{"fenwit"});
    runner::check_eq(member(element(options, 1), "label"), Text{"plixter"});
    runner::check_eq(member(element(options, 2), "label"), Text{"grumbo"});
    // The position is kept beside its text: the position lets a failure name
    // $.options[0].description, and the text is what the ending is tested on.
    const JsonAt described = member(element(options, 0), "description");
    const std::string description = string_at(described);
    // The blank in " ago" is part of the rule: "3 hours ago" passes, while "3 hours agone" or a
    // text ending in "hoursago" does not.
    check_answer(description.ends_with(" ago"), described, R"(a string that ends in " ago")",
                 [&] { return "description should end with ' ago': " + description; });
}

RUNNER_CASE(pick_spec_resolve_invalid_id_returns_error) {
    const SandboxHome home = make_home();
    const fs::path repo = home.make_dir("repo");
    const CommandOutput output = live_command(home)
                                     .current_dir(repo)
                                     .args({"pick-spec", "--resolve", "../etc/passwd"})
                                     .run("pick-spec --resolve failed");
    // A refused id still exits 0 here: the refusal is reported inside the JSON, where fork would
    // exit 1.
    runner::check_eq(output.exit_code(), 0);
    const json answer = parse_answer(output, "valid JSON on resolve");
    runner::check_eq(member(answer, "kind"), Text{"resolve"});
    const JsonAt error = member(answer, "error");
    // Any string will do, so the wording of the error is left open. A null or missing "error"
    // fails, and the message then shows the whole answer.
    check_answer(error.is_string(), error, "a string",
                 [&] { return "invalid id should set error field; got " + runner::debug_form(answer); });
}

// ---------------------------------------------------------------------------
// Registry

// One case a line.
// clang-format off
constexpr auto records = runner::test_records(
    RUNNER_RECORD(fork_invalid_src_id_rejected),
    RUNNER_RECORD(fork_no_context_exits_1),
    RUNNER_RECORD(golden_clear_psyche_none),
    RUNNER_RECORD(golden_context_save),
    RUNNER_RECORD(golden_list_empty),
    RUNNER_RECORD(golden_list_psyches_empty),
    RUNNER_RECORD(golden_psyche_download_exists),
    RUNNER_RECORD(golden_psyche_download_none),
    RUNNER_RECORD(golden_pulse_wait_too_short),
    RUNNER_RECORD(golden_unknown_cmd),
    RUNNER_RECORD(pick_spec_one_offline_agent_emits_auto),
    RUNNER_RECORD(pick_spec_resolve_invalid_id_returns_error),
    RUNNER_RECORD(pick_spec_three_offline_agents_emits_pick_sorted_by_recency),
    RUNNER_RECORD(pick_spec_zero_agents_emits_prompt_new));
// clang-format on

}  // namespace

// Stands outside the unnamed namespace so that other files can call it, while the cases themselves
// stay private to this one. The list is constexpr because it is used as a template argument. A new
// case needs a RUNNER_RECORD line as well as its RUNNER_CASE, or it will not be in what this
// returns; the lines are kept in order of name.
std::span<const runner::TestRecord* const> live_cases() { return runner::registry_of<records>; }
