#pragma once

// Test records for the runner's own tests, built the way a suite registers
// its cases.

#include <cstddef>
#include <string_view>

#include "runner/core/test_record.hpp"
#include "runner/registration.hpp"

namespace runner::test_support {

// An integration test whose name stands at column 4 of `line` in `source`.
constexpr TestRecord make_record(std::string_view name, std::size_t line = 1, TestFunction function = nullptr,
                                 std::string_view source = "tests/live_tests.cpp") {
    return case_record(name, CaseSite{source, line, 4}, function);
}

// `record` as a test of `kind`.
constexpr TestRecord with_kind(TestRecord record, TestKind kind) {
    record.kind = kind;
    return record;
}

}  // namespace runner::test_support
