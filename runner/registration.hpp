#pragma once

// Registering a suite's tests without typing a line number or keeping a
// list in order by hand:
//
//     RUNNER_CASE(golden_list_empty) {
//         runner::check_eq(...);
//     }
//     ...
//     constexpr auto records = runner::test_records(RUNNER_RECORD(golden_list_empty), ...);
//     int main(int argc, char** argv) { runner::test_main(runner::registry_of<records>, argc, argv); }
//
// RUNNER_CASE stands at the start of a line (column 1), so the case's name
// starts at column 13; it records the file (relative to the project root when
// the build maps the source prefix away) and the line. A case returns nothing
// (it fails through a check), or a failure text (std::optional<std::string>,
// empty on success). test_records does not compile unless the names are
// unique and listed in ascending byte order, the order the runner expects.

#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "runner/core/test_record.hpp"

namespace runner {

// Where a case's name stands in its source file.
struct CaseSite {
    std::string_view file;
    std::size_t line = 0;
    std::size_t column = 0;
};

namespace detail {

// The test function of case `Case`. A case that fails through a check does
// not return: its failure leaves as an exception, which the runner catches.
template <auto Case>
std::optional<std::string> run_case() {
    if constexpr (std::is_void_v<decltype(Case())>) {
        Case();
        return std::nullopt;
    } else {
        return Case();
    }
}

// Never defined: test_records calls it only for a registry whose names are
// repeated or out of order, and a call to it during constant evaluation
// stops the build with this name in the message.
void test_names_must_be_unique_and_in_ascending_byte_order();

}  // namespace detail

// The record of a case named `name` whose name stands at `site`.
constexpr TestRecord case_record(std::string_view name, CaseSite site, TestFunction function,
                                 TestKind kind = TestKind::Integration) {
    TestRecord record;
    record.name = name;
    record.source_path = site.file;
    record.start_line = site.line;
    record.start_col = site.column;
    record.end_line = site.line;
    record.end_col = site.column + name.size();
    record.kind = kind;
    record.function = function;
    return record;
}

// `record`, skipped unless the run asks for ignored tests.
constexpr TestRecord ignored(TestRecord record, std::optional<std::string_view> message = std::nullopt) {
    record.ignore = true;
    record.ignore_message = message;
    return record;
}

// `record`, expected to fail; with `text`, with a message that contains it.
constexpr TestRecord should_panic(TestRecord record) {
    record.should_panic = ShouldPanic::Any;
    return record;
}
constexpr TestRecord should_panic(TestRecord record, std::string_view text) {
    record.should_panic = ShouldPanic::WithText;
    record.expected_panic_text = text;
    return record;
}

// The records of a suite, in registry order.
template <std::same_as<TestRecord>... Records>
consteval std::array<TestRecord, sizeof...(Records)> test_records(Records... records) {
    const std::array<TestRecord, sizeof...(Records)> all{records...};
    for (std::size_t i = 1; i < all.size(); ++i) {
        // string_view compares through char_traits<char>, which orders bytes
        // as unsigned char: this is byte order, and equal names fail it.
        if (!(all[i - 1].name < all[i].name)) detail::test_names_must_be_unique_and_in_ascending_byte_order();
    }
    return all;
}

// Pointers to every record of `Records` (a constexpr array of static
// storage, as test_records gives), the form test_main takes.
template <const auto& Records>
inline constexpr auto registry_of = []<std::size_t... Index>(std::index_sequence<Index...>) {
    return std::array<const TestRecord*, sizeof...(Index)>{&Records[Index]...};
}(std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(Records)>>>{});

}  // namespace runner

// Defines the case `name`: a function taking no arguments, whose body
// follows. Write it at column 1, in an unnamed namespace. A case that never
// reaches the registry is a build error: from the first case on, a function
// of the file that is defined but not used is an error, whatever the build's
// warning options.
#define RUNNER_CASE(name)                                                                  \
    _Pragma("GCC diagnostic error \"-Wunused-function\"")                                 \
    constexpr ::runner::CaseSite name##_site{__FILE__, __LINE__, sizeof("RUNNER_CASE(")}; \
    auto name()

// The record of a case defined with RUNNER_CASE, for test_records.
#define RUNNER_RECORD(name) ::runner::case_record(#name, name##_site, &::runner::detail::run_case<&name>)
