// What the watch over the real home costs a tool run, against the run.
//
//     bench_home_watch TOOL [RUNS]   RUNS runs (default 200) of TOOL with no
//                                    arguments, each between a watch's
//                                    start and end over a home whose every
//                                    watched path exists (the most stats),
//                                    and as many looks alone
//
// Prints one line: the paths looked at, the time of one look (start and end
// of a watched run), the time of a run of TOOL, and the share of the one in
// the other.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "home_watch.hpp"
#include "runner/kit.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double median_us(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: bench_home_watch TOOL [RUNS]\n", stderr);
        return 2;
    }
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
    auto made = runner::kit::TempDir::create("bench_home_watch.");
    if (!made) {
        std::fprintf(stderr, "bench_home_watch: cannot make a home: %s\n", made.error().message().c_str());
        return 1;
    }
    const std::filesystem::path home = made->path();
    std::filesystem::create_directories(home / ".zeb/psyches/tracked");
    std::filesystem::create_directories(home / ".claude");
    std::ofstream(home / ".zeb/psyches/tracked/testid.md") << "test context";
    std::ofstream(home / ".claude/settings.json") << "{}";
    const auto paths = live_suite::kivo_paths_of_homes({runner::kit::path_text(home)}, std::nullopt);
    live_suite::HomeWatch watch(paths);

    runner::kit::ToolCommand command;
    command.program = argv[1];
    std::vector<double> looks;
    std::vector<double> tool_runs;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        const auto ticket = watch.run_started("case");
        const auto watched = watch.run_ended(ticket);
        const auto looked = Clock::now();
        const auto ran = runner::kit::run_tool(command);
        const auto end = Clock::now();
        if (!ran || !watched.changes.empty()) {
            std::fputs("bench_home_watch: the tool did not run, or the home changed\n", stderr);
            return 1;
        }
        looks.push_back(std::chrono::duration<double, std::micro>(looked - start).count());
        tool_runs.push_back(std::chrono::duration<double, std::micro>(end - looked).count());
    }
    const double look = median_us(looks);
    const double tool = median_us(tool_runs);
    std::printf("home watch: %zu paths looked at per tool run, %.1f us per look, %.0f us per run of the tool: %.2f%%\n",
                paths.size(), look, tool, 100.0 * look / tool);
}
