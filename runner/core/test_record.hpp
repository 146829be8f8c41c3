#pragma once

// One registered test, as a suite hands it to the runner. Records are constant
// data that live for the whole process; the runner reads them from any thread
// and copies them where it needs a changed one (selection clears ignore marks).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace runner {

enum class TestKind { Unit, Integration, Doc, Unclassified };

// What a test expects of its own outcome. Anything but `None` reverses the
// sense of pass and fail.
enum class ShouldPanic { None, Any, WithText };

// A test function returns nothing on success, or a failure text.
using TestFunction = std::optional<std::string> (*)();

struct TestRecord {
    std::string_view name;
    bool ignore = false;
    std::optional<std::string_view> ignore_message;
    // Relative to the project root.
    std::string_view source_path;
    // Span of the test's name in its source file: lines and columns count
    // from 1, the end column is one past the name's last character.
    std::size_t start_line = 0;
    std::size_t start_col = 0;
    std::size_t end_line = 0;
    std::size_t end_col = 0;
    ShouldPanic should_panic = ShouldPanic::None;
    // The text a failure message must contain when should_panic is WithText.
    std::string_view expected_panic_text;
    bool compile_fail = false;
    bool no_run = false;
    TestKind kind = TestKind::Unclassified;
    TestFunction function = nullptr;
};

}  // namespace runner
