#pragma once

// Selection and order of the tests of a run: free functions over the registry.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "runner/core/test_record.hpp"
#include "runner/run/options.hpp"

namespace runner {

// The records that `options` selects, in registry order, as copies: with
// --include-ignored or --ignored their ignore marks are cleared. With a
// shard, only its share of what the other rules select.
std::vector<TestRecord> select_tests(std::span<const TestRecord* const> registry, const RunOptions& options);

// The name filters of `options` that match no test of the registry at all,
// in command-line order (each once), whatever else the selection drops.
std::vector<std::string> unmatched_filters(std::span<const TestRecord* const> registry, const RunOptions& options);

// Permutes `tests` in place for `seed`; the same seed and selection always
// give the same order.
void shuffle_tests(std::vector<TestRecord>& tests, std::uint64_t seed);

}  // namespace runner
