#pragma once

// Durations as text, in the forms the reports and the log file use.

#include <chrono>
#include <string>

namespace runner {

// Seconds with exactly `decimals` decimals, rounded to nearest: "0.512".
std::string fixed_seconds(std::chrono::nanoseconds duration, int decimals);

// Seconds as a floating-point number in the shortest decimal form that
// reads back to the same double, without an exponent and without a
// fractional part when whole: 0, 2, 0.0015, 0.000000001.
std::string shortest_seconds(std::chrono::nanoseconds duration);

}  // namespace runner
