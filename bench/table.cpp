// The benchmark's table, and a peak-memory probe.
//
//     bench_table report DIR TESTS   pools the runs of every JSON export of
//                                    hyperfine in DIR by command name and
//                                    prints medians, ratios and targets
//     bench_table maxrss RUNS CMD... runs CMD RUNS times (output discarded)
//                                    and prints the median peak resident
//                                    memory in KiB
//     bench_table alternate WARMUP RUNS OUT NAME CMD... [-- NAME CMD...]...
//                                    runs the commands in turn, RUNS times
//                                    each after WARMUP untimed turns, and
//                                    writes their wall times to OUT in the
//                                    shape of hyperfine's JSON export

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Finished {
    int status = 0;  // as wait4 gives it
    rusage usage{};
    double seconds = 0;  // wall time from start to end
};

// Where the measured commands' output goes: a file of the temporary
// directory, removed at once and emptied before each run, so the system's
// own devices are never written to. -1 when it cannot be made.
int output_sink() {
    static const int sink = [] {
        std::string path = (fs::temp_directory_path() / "bench_table.XXXXXX").string();
        const int fd = ::mkostemp(path.data(), O_CLOEXEC);
        if (fd >= 0) ::unlink(path.c_str());
        return fd;
    }();
    return sink;
}

// Runs `command` (null-terminated) once with its output discarded;
// nothing when it cannot be started or waited for (the reason on stderr).
std::optional<Finished> run_once(char** command) {
    const int sink = output_sink();
    if (sink < 0 || ::ftruncate(sink, 0) != 0 || ::lseek(sink, 0, SEEK_SET) != 0) {
        std::perror("bench_table: the output file");
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, sink, 1);
    posix_spawn_file_actions_adddup2(&actions, sink, 2);
    Finished finished;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int error = ::posix_spawnp(&pid, command[0], &actions, nullptr, command, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        std::fprintf(stderr, "posix_spawnp %s: %s\n", command[0], std::strerror(error));
        return std::nullopt;
    }
    if (::wait4(pid, &finished.status, 0, &finished.usage) < 0) {
        std::perror("wait4");
        return std::nullopt;
    }
    finished.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return finished;
}

int maxrss(int runs, char** command) {
    std::vector<double> peaks;
    for (int i = 0; i < runs; ++i) {
        const auto finished = run_once(command);
        if (!finished) return 1;
        peaks.push_back(static_cast<double>(finished->usage.ru_maxrss));
    }
    std::printf("%.0f\n", median(peaks));
    return 0;
}

// Commands of about a millisecond differ by less than the machine drifts
// between two batches of runs, so they run in turn: every turn runs each
// command once, starting with a different one each turn. A command that
// fails ends the measurement, as in hyperfine.
int alternate(int warmup, int runs, const fs::path& out, int argc, char** argv) {
    struct Command {
        std::string name;
        std::vector<char*> argv;
        std::vector<double> times;
    };
    std::vector<Command> commands;
    for (int i = 0; i < argc;) {
        Command& command = commands.emplace_back();
        command.name = argv[i++];
        while (i < argc && std::strcmp(argv[i], "--") != 0) command.argv.push_back(argv[i++]);
        ++i;  // the separator
        if (command.argv.empty()) {
            std::fprintf(stderr, "bench_table alternate: no command for %s\n", command.name.c_str());
            return 2;
        }
        command.argv.push_back(nullptr);
    }
    for (int turn = 0; turn < warmup + runs; ++turn) {
        for (std::size_t i = 0; i < commands.size(); ++i) {
            Command& command = commands[(static_cast<std::size_t>(turn) + i) % commands.size()];
            const auto finished = run_once(command.argv.data());
            if (!finished) return 1;
            if (!WIFEXITED(finished->status) || WEXITSTATUS(finished->status) != 0) {
                std::fprintf(stderr, "bench_table alternate: %s failed\n", command.name.c_str());
                return 1;
            }
            if (turn >= warmup) command.times.push_back(finished->seconds);
        }
    }
    nlohmann::json results = nlohmann::json::array();
    for (const Command& command : commands) {
        results.push_back({{"command", command.name}, {"times", command.times}});
    }
    std::ofstream file(out);
    file << nlohmann::json{{"results", results}}.dump() << '\n';
    if (!file) {
        std::fprintf(stderr, "bench_table alternate: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}

struct Row {
    std::string what;
    std::string measured;
    std::string target;
    std::optional<bool> met;
};

// `judged` false: a smoke run's times are too few and too short to hold
// against a target, so the table says so in place of yes or no.
int report(const fs::path& dir, double tests, bool judged) {
    std::map<std::string, std::vector<double>> times;
    // The median of each command in each export (one export per round of
    // commands run back to back), for ratios taken within a round.
    std::vector<std::map<std::string, double>> rounds;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() != ".json") continue;
        std::ifstream file(entry.path());
        const auto document = nlohmann::json::parse(file);
        auto& round = rounds.emplace_back();
        for (const auto& result : document.at("results")) {
            const auto name = result.at("command").get<std::string>();
            std::vector<double> values;
            for (const auto& t : result.at("times")) values.push_back(t.get<double>());
            round[name] = median(values);
            auto& pooled = times[name];
            pooled.insert(pooled.end(), values.begin(), values.end());
        }
    }
    // The median over rounds of a/b, and the smallest and largest of them.
    const auto paired = [&](const std::string& a, const std::string& b) {
        std::vector<double> ratios;
        for (const auto& round : rounds) {
            if (round.contains(a) && round.contains(b)) ratios.push_back(round.at(a) / round.at(b));
        }
        std::sort(ratios.begin(), ratios.end());
        return std::tuple{median(ratios), ratios.front(), ratios.back()};
    };
    std::map<std::string, double> m;
    std::printf("%-16s %6s %12s\n", "command", "runs", "median (s)");
    for (const auto& [name, values] : times) {
        m[name] = median(values);
        std::printf("%-16s %6zu %12.4f\n", name.c_str(), values.size(), m[name]);
    }
    const auto has = [&](std::initializer_list<const char*> names) {
        return std::all_of(names.begin(), names.end(), [&](const char* n) { return m.contains(n); });
    };
    const auto fixed = [](double value, int digits) {
        char text[64];
        std::snprintf(text, sizeof text, "%.*f", digits, value);
        return std::string(text);
    };
    std::vector<Row> rows;
    for (const char* j : {"2", "1"}) {
        const std::string live = std::string("live-j") + j;
        const std::string floor = std::string("floor-j") + j;
        if (!has({live.c_str(), floor.c_str()})) continue;
        // The live rows differ from their floor by a few per cent, less than
        // the machine drifts over a whole benchmark, so each round's pair is
        // compared and the median of those ratios taken.
        const auto [ratio, lowest, highest] = paired(live, floor);
        const double target = j[0] == '2' ? 1.10 : 1.05;
        rows.push_back({std::string("14 live cases, ") + j + " in flight, against the floor",
                        fixed(ratio, 2) + "x (rounds " + fixed(lowest, 2) + "-" + fixed(highest, 2) + "x)",
                        "<= " + fixed(target, 2) + "x", ratio <= target});
    }
    for (const char* j : {"2", "1"}) {
        const std::string posix = std::string("live-posix-j") + j;
        const std::string native = std::string("live-j") + j;
        if (!has({posix.c_str(), native.c_str()})) continue;
        // The same suite and tool runs on the plain POSIX platform layer
        // (a waiter thread per child, sigwait, pipes), run in the same rounds.
        const auto [ratio, lowest, highest] = paired(posix, native);
        rows.push_back({std::string("14 live cases, ") + j + " in flight, POSIX platform layer against Linux's",
                        fixed(ratio, 2) + "x (rounds " + fixed(lowest, 2) + "-" + fixed(highest, 2) + "x)", "<= 1.10x",
                        ratio <= 1.10});
    }
    if (has({"list-suite", "list-plain"})) {
        // Start-up: the suite's listing against a plain C++ program printing
        // the same lines; each takes about a millisecond, mostly the dynamic
        // loader's work, so they ran in turn and each round is compared
        // within itself.
        const auto [ratio, lowest, highest] = paired("list-suite", "list-plain");
        rows.push_back({"start-up: suite's --list against a plain C++ program (" + fixed(m["list-suite"] * 1e3, 2) +
                            " ms vs " + fixed(m["list-plain"] * 1e3, 2) + " ms)",
                        fixed(ratio, 2) + "x (rounds " + fixed(lowest, 2) + "-" + fixed(highest, 2) + "x)", "<= 1.05x",
                        ratio <= 1.05});
    }
    for (const auto& [name, workers] :
         {std::pair{"runner-trivial", "default workers"}, std::pair{"runner-trivial-j1", "1 worker"}}) {
        if (!has({name, "gtest-trivial", "loop-trivial"})) continue;
        const double runner_us = (m[name] - m["loop-trivial"]) / tests * 1e6;
        const double gtest_us = (m["gtest-trivial"] - m["loop-trivial"]) / tests * 1e6;
        rows.push_back(
            {std::string("runner's cost per trivial test, ") + workers + " (GoogleTest " + fixed(gtest_us, 2) + " us)",
             fixed(runner_us, 2) + " us = " + fixed(runner_us / gtest_us, 2) + "x GoogleTest", "<= 2x GoogleTest",
             runner_us <= 2 * gtest_us});
    }
    if (has({"runner-busy", "gtest-busy"})) {
        const double speedup = m["gtest-busy"] / m["runner-busy"];
        rows.push_back({"busy tests, default workers, against GoogleTest (serial)", fixed(speedup, 2) + "x faster",
                        ">= 1.80x faster", speedup >= 1.8});
    }
    if (std::ifstream file(dir / "maxrss.txt"); file) {
        double kib = 0;
        file >> kib;
        rows.push_back(
            {"peak resident memory of a 14-case run", fixed(kib / 1024, 1) + " MB", "<= 10 MB", kib <= 10 * 1024});
    }
    if (std::ifstream file(dir / "failing.txt"); file) {
        // Peak resident memory (KiB), report and tool output (bytes). The
        // report holds the tool's standard error once, and the case holds
        // both streams when it fails: the two together, plus a fixed sum
        // for the process itself, are what the run needs.
        double kib = 0;
        double report = 0;
        double output = 0;
        file >> kib >> report >> output;
        const double mib = 1 << 20;
        const double peak = kib * 1024;
        const double allowance = 16 * mib;
        rows.push_back({"peak resident memory of a failing case, " + fixed(output / 2 / mib, 0) +
                            " MiB on each stream of the tool",
                        fixed(peak / mib, 0) + " MiB = output " + fixed(output / mib, 0) + " + report " +
                            fixed(report / mib, 0) + " + " + fixed((peak - output - report) / mib, 0) + " MiB",
                        "<= output + report + 16 MiB", peak <= output + report + allowance});
    }
    if (has({"drain-case", "drain-plain"})) {
        const double speed = m["drain-plain"] / m["drain-case"];
        rows.push_back(
            {"drain both streams: case speed against a plain poll loop",
             fixed(speed, 2) + "x (" + fixed(m["drain-case"], 2) + " s vs " + fixed(m["drain-plain"], 2) + " s)",
             ">= 0.80x", speed >= 0.8});
    }
    std::printf("\n| what | measured | target | met |\n|---|---|---|---|\n");
    for (const Row& row : rows) {
        std::printf("| %s | %s | %s | %s |\n", row.what.c_str(), row.measured.c_str(), row.target.c_str(),
                    !judged    ? "not judged (smoke)"
                    : !row.met ? "-"
                    : *row.met ? "yes"
                               : "no");
    }
    if (!judged) {
        std::printf("\nA smoke run shows that the table can be made; its times are not judged.\n");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "report" && (argc == 4 || (argc == 5 && std::string(argv[4]) == "--smoke"))) {
        return report(argv[2], std::strtod(argv[3], nullptr), argc == 4);
    }
    if (mode == "maxrss" && argc > 3) {
        return maxrss(std::atoi(argv[2]), argv + 3);
    }
    if (mode == "alternate" && argc > 6) {
        return alternate(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], argc - 5, argv + 5);
    }
    std::fprintf(stderr,
                 "usage: bench_table report DIR TESTS [--smoke] | bench_table maxrss RUNS CMD... |\n"
                 "       bench_table alternate WARMUP RUNS OUT NAME CMD... [-- NAME CMD...]...\n");
    return 2;
}
