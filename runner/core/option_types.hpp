#pragma once

// The values of the run's options that the report shares with the run: the
// report format, the colour choice and the time options.

#include <chrono>

#include "runner/core/settings.hpp"
#include "runner/core/test_record.hpp"

namespace runner {

enum class IgnoredHandling { Skip, Include, Only };
enum class ReportFormat { Pretty, Terse, Json, Junit };
enum class ColorChoice { Auto, Always, Never };

struct TimeOptions {
    bool enforce = false;  // --ensure-time
    TimeLimits unit{std::chrono::milliseconds(50), std::chrono::milliseconds(100)};
    TimeLimits integration{std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};
    TimeLimits doc{std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};

    // The limits that apply to a test of `kind`; unclassified tests have
    // fixed limits of 60 and 120 seconds.
    TimeLimits limits_for(TestKind kind) const;
    friend bool operator==(const TimeOptions&, const TimeOptions&) = default;
};

}  // namespace runner
