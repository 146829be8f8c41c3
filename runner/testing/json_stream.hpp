#pragma once

// The events of a JSON report as a test reads them back.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "runner/testing/report_driver.hpp"

namespace runner::test_support {

// Parses every line of a JSON stream, each of which must be one object
// ending in exactly one line feed.
inline std::vector<nlohmann::json> parse_stream(const std::string& text) {
    std::vector<nlohmann::json> events;
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "the stream must end with a line feed";
    for (const std::string& line : split_lines(text)) {
        EXPECT_FALSE(line.empty()) << "empty line in stream";
        nlohmann::json event;
        EXPECT_NO_THROW(event = nlohmann::json::parse(line)) << line;
        EXPECT_TRUE(event.is_object()) << line;
        events.push_back(std::move(event));
    }
    return events;
}

}  // namespace runner::test_support
