#pragma once

// The cases of the built live suite, as it lists them itself: tests that are
// about every case, rather than about the fourteen the suite was written
// with, take them from here, so that adding a case needs no change to them.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runner/platform/process.hpp"

namespace e2e {

// The names `live_tests --list` prints ("<name>: test" lines), in its order.
inline std::vector<std::string> list_live_cases() {
    runner::platform::ChildCommand command;
    command.program = LIVE_TESTS;
    command.args = {"--list"};
    const auto result = runner::platform::run_to_completion(command);
    std::vector<std::string> names;
    if (!result) {
        ADD_FAILURE() << "cannot run " << LIVE_TESTS << " --list";
        return names;
    }
    const auto& output = *result;
    const std::string text(output.out.begin(), output.out.end());
    constexpr std::string_view suffix = ": test";
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string_view line = std::string_view(text).substr(start, end - start);
        if (line.ends_with(suffix)) names.emplace_back(line.substr(0, line.size() - suffix.size()));
    }
    EXPECT_FALSE(names.empty()) << text;
    return names;
}

inline const std::vector<std::string>& live_cases() {
    static const std::vector<std::string> names = list_live_cases();
    return names;
}

inline std::string live_case_count() { return std::to_string(live_cases().size()); }

}  // namespace e2e
