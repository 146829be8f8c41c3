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
// empty on success).
//
// test_records takes the records in any order and sorts them into ascending
// byte order of their names, the order the runner expects. Three mistakes
// stop the build, each with the case's name in the compiler's message:
//   - a case defined but never registered: "<name>_is_not_registered"
//     defined but not used;
//   - a name registered twice: registry_of reports a call to
//     test_names_must_be_unique from repeated_test_name, with the name as
//     its template argument (g++) or as its argument (clang);
//   - a registry not in ascending byte order (only a hand-made array can be
//     one): registry_of's static assertion says so.

#include <algorithm>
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

// Records in ascending byte order of their names. (The algorithms of
// std::ranges would take the name as a projection, but libc++ 15 offers them
// only as an experimental library.)
constexpr bool name_order(const TestRecord& a, const TestRecord& b) { return a.name < b.name; }

// Never defined: repeated_test_name calls it for a name that a registry
// holds twice, and a call to it during constant evaluation stops the build.
void test_names_must_be_unique();

// A test name as a template argument, which the compiler prints as text.
template <std::size_t Size>
struct TestName {
    char text[Size];
};

// The name of record `Index` of `Records`, as a template argument.
template <const auto& Records, std::size_t Index>
inline constexpr auto test_name_at = [] {
    TestName<Records[Index].name.size() + 1> name{};
    std::copy(Records[Index].name.begin(), Records[Index].name.end(), name.text);
    return name;
}();

// Stops the build for `Name`, a name that a registry holds twice, given again
// as `name`: g++ shows the template argument in its trace of the failed
// evaluation, clang the argument.
template <TestName Name>
consteval bool repeated_test_name(std::string_view name) {
    if (name == std::string_view(Name.text, sizeof Name.text - 1)) test_names_must_be_unique();
    return true;
}

// The index of the first record whose name equals the one before it, or the
// number of records when the names are unique.
template <std::size_t Size>
consteval std::size_t first_repeated_name(const std::array<TestRecord, Size>& records) {
    const auto repeated = std::adjacent_find(records.begin(), records.end(),
                                             [](const TestRecord& a, const TestRecord& b) { return a.name == b.name; });
    return repeated == records.end() ? Size : static_cast<std::size_t>(repeated - records.begin()) + 1;
}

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

// The records of a suite, in ascending byte order of their names whatever
// the order they are given in. string_view compares through
// char_traits<char>, which orders bytes as unsigned char: this is byte order.
template <std::same_as<TestRecord>... Records>
consteval std::array<TestRecord, sizeof...(Records)> test_records(Records... records) {
    std::array<TestRecord, sizeof...(Records)> all{records...};
    std::sort(all.begin(), all.end(), detail::name_order);
    return all;
}

// Pointers to every record of `Records` (a constexpr array of static
// storage, as test_records gives), the form test_main takes. The build stops
// unless the names are unique and in ascending byte order.
template <const auto& Records>
inline constexpr auto registry_of = [] {
    constexpr std::size_t size = std::tuple_size_v<std::remove_cvref_t<decltype(Records)>>;
    static_assert(std::is_sorted(Records.begin(), Records.end(), detail::name_order),
                  "a registry lists its tests in ascending byte order of names (test_records sorts them)");
    constexpr std::size_t repeated = detail::first_repeated_name(Records);
    if constexpr (repeated < size) {
        static_assert(detail::repeated_test_name<detail::test_name_at<Records, repeated>>(Records[repeated].name));
    }
    return []<std::size_t... Index>(std::index_sequence<Index...>) {
        return std::array<const TestRecord*, size>{&Records[Index]...};
    }(std::make_index_sequence<size>{});
}();

}  // namespace runner

// Defines the case `name`: a function taking no arguments, whose body
// follows. Write it at column 1, in an unnamed namespace. Beside the case
// stands a constant that only its RUNNER_RECORD uses: should the case never
// reach the registry, the constant is defined but not used, an error
// whatever the build's warning options, and its name says what is wrong.
// The pragmas stand on lines of their own.
// clang-format off
#define RUNNER_CASE(name)                                                                                  \
    [[maybe_unused]] constexpr ::runner::CaseSite name##_site{__FILE__, __LINE__, sizeof("RUNNER_CASE(")}; \
    _Pragma("GCC diagnostic push")                                                                         \
    _Pragma("GCC diagnostic error \"-Wunused-const-variable\"")                                            \
    constexpr bool name##_is_not_registered = false;                                                       \
    _Pragma("GCC diagnostic pop")                                                                          \
    [[maybe_unused]] auto name()
// clang-format on

// The record of a case defined with RUNNER_CASE, for test_records.
#define RUNNER_RECORD(name)                       \
    (static_cast<void>(name##_is_not_registered), \
     ::runner::case_record(#name, name##_site, &::runner::detail::run_case<&name>))
