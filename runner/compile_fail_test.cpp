// Code that must not compile: the build of each variant is a test that
// expects the named error (see CMakeLists.txt). Without a variant selected
// the file compiles, which shows that only the variant's lines fail.

#include <array>

#include "runner/registration.hpp"
#include "runner/report/json_event.hpp"

namespace {

RUNNER_CASE(alpha) {}
RUNNER_CASE(beta) {}
#if defined(UNREGISTERED_CASE)
RUNNER_CASE(gamma) {}
#endif

#if defined(DUPLICATE_NAMES)
constexpr auto records = runner::test_records(RUNNER_RECORD(beta), RUNNER_RECORD(alpha), RUNNER_RECORD(beta));
#elif defined(UNSORTED_REGISTRY)
// Made by hand, so nothing sorts it.
constexpr std::array<runner::TestRecord, 2> records{RUNNER_RECORD(beta), RUNNER_RECORD(alpha)};
#else
constexpr auto records = runner::test_records(RUNNER_RECORD(beta), RUNNER_RECORD(alpha));
#endif

#if defined(UNESCAPED_JSON_WORD)
constexpr runner::JsonWord word("say \"hi\"");
#else
constexpr runner::JsonWord word("started");
#endif

}  // namespace

// The registry is where a repeated name is found.
int main() { return runner::registry_of<records>.size() == 2 && !word.text().empty() ? 0 : 1; }
