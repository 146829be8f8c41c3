// BENCH_TESTS tests through the runner, each one passing check after
// BENCH_BUSY_US of busy work.

#include <memory>
#include <string>
#include <vector>

#include "bench/synthetic_work.hpp"
#include "runner/check.hpp"
#include "runner/core/test_record.hpp"
#include "runner/runner.hpp"

namespace {

// Builds a registry at run time in which every record points to the same function, so the tests
// differ only in name. main sets the shared busy time before handing the registry to the runner,
// since the test function reads it from here.
std::chrono::microseconds busy;

std::optional<std::string> one_test() {
    const unsigned long turns = bench::spin(busy);
    runner::check(turns + 1 > 0, "the busy loop ran");
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    busy = bench::busy_time();
    const std::size_t count = bench::test_count();
    std::vector<std::string> names;
    names.reserve(count);
    // Created at full size and never resized, so the addresses stored in the registry stay valid.
    std::vector<runner::TestRecord> records(count);
    std::vector<const runner::TestRecord*> registry;
    registry.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        names.push_back(bench::test_name(i));
    }
    for (std::size_t i = 0; i < count; ++i) {
        records[i].name = names[i];
        records[i].source_path = "bench/synthetic_suite.cpp";
        records[i].kind = runner::TestKind::Unit;
        records[i].function = &one_test;
        registry.push_back(&records[i]);
    }
    runner::test_main(registry, argc, argv);
}
