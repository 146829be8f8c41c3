// What `live_tests --list` prints, from a plain C++ program: the start-up
// floor the suite's listing is compared with. Built with the compiler's
// default link, the C++ runtime as a shared library, as any small program.

#include <iostream>

int main() {
    // The suite's cases in registry order; a case more or less there changes
    // a line of output here, not the cost of starting.
    const char* const names[] = {
        "fork_invalid_src_id_rejected",
        "fork_no_context_exits_1",
        "golden_clear_psyche_none",
        "golden_context_save",
        "golden_list_empty",
        "golden_list_psyches_empty",
        "golden_psyche_download_exists",
        "golden_psyche_download_none",
        "golden_pulse_wait_too_short",
        "golden_unknown_cmd",
        "pick_spec_one_offline_agent_emits_auto",
        "pick_spec_resolve_invalid_id_returns_error",
        "pick_spec_three_offline_agents_emits_pick_sorted_by_recency",
        "pick_spec_zero_agents_emits_prompt_new",
    };
    for (const char* name : names) {
        std::cout << name << ": test\n";
    }
    std::cout << '\n' << std::size(names) << " tests, 0 benchmarks\n";
}
