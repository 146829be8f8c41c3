#include "runner/run/select.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "runner/text/siphash.hpp"

namespace runner {

namespace {

bool matches(std::string_view pattern, std::string_view name, bool exact) {
    return exact ? name == pattern : name.find(pattern) != std::string_view::npos;
}

bool any_matches(const std::vector<std::string>& patterns, std::string_view name, bool exact) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& pattern) { return matches(pattern, name, exact); });
}

void append_le64(std::vector<std::uint8_t>& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A digest of the selected names in their current order, so that the same
// seed gives a different order for a different selection. The byte layout
// is fixed: orders printed by earlier runs must stay reproducible.
std::uint64_t name_digest(const std::vector<TestRecord>& tests) {
    std::vector<std::uint8_t> bytes;
    std::size_t size = 8;
    for (const TestRecord& test : tests) size += 17 + test.name.size();
    bytes.reserve(size);
    append_le64(bytes, tests.size());
    for (const TestRecord& test : tests) {
        append_le64(bytes, 2);
        bytes.insert(bytes.end(), test.name.begin(), test.name.end());
        bytes.push_back(0xFF);
        append_le64(bytes, 0);
    }
    return siphash13(bytes);
}

}  // namespace

std::vector<TestRecord> select_tests(std::span<const TestRecord* const> registry, const RunOptions& options) {
    std::vector<TestRecord> selected;
    selected.reserve(registry.size());
    std::size_t number = 0;  // among the tests every other rule selects
    for (const TestRecord* record : registry) {
        if (!options.filters.empty() && !any_matches(options.filters, record->name, options.exact)) continue;
        if (!options.skip.empty() && any_matches(options.skip, record->name, options.exact)) continue;
        if (options.exclude_should_panic && record->should_panic != ShouldPanic::None) continue;
        if (options.ignored_handling == IgnoredHandling::Only && !record->ignore) continue;
        if (options.shard && number++ % options.shard->total != options.shard->index) continue;
        selected.push_back(*record);
        if (options.ignored_handling != IgnoredHandling::Skip) selected.back().ignore = false;
    }
    return selected;
}

std::vector<std::string> unmatched_filters(std::span<const TestRecord* const> registry, const RunOptions& options) {
    std::vector<std::string> unmatched;
    // Each distinct filter is tried once: a command line may hold tens of
    // thousands, so a repeat is found by hash, not by a search of the list.
    std::unordered_set<std::string_view> seen;
    seen.reserve(options.filters.size());
    for (const std::string& filter : options.filters) {
        if (!seen.insert(filter).second) continue;
        const bool matched = std::any_of(registry.begin(), registry.end(), [&](const TestRecord* record) {
            return matches(filter, record->name, options.exact);
        });
        if (!matched) unmatched.push_back(filter);
    }
    return unmatched;
}

void shuffle_tests(std::vector<TestRecord>& tests, std::uint64_t seed) {
    const std::uint64_t digest = name_digest(tests);
    const std::size_t n = tests.size();
    std::uint64_t state = seed;
    // Each step hashes the state followed by the digest, both little-endian;
    // only the state half changes.
    std::array<std::uint8_t, 16> block{};
    for (std::size_t b = 0; b < 8; ++b) block[8 + b] = static_cast<std::uint8_t>(digest >> (8 * b));
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t b = 0; b < 8; ++b) block[b] = static_cast<std::uint8_t>(state >> (8 * b));
        state = siphash13(block);
        const std::size_t j = i + static_cast<std::size_t>(state % (n - i));
        std::swap(tests[i], tests[j]);
    }
}

}  // namespace runner
