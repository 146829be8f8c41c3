#pragma once

// Points in time as the agent registry writes them.

#include <chrono>
#include <string>

namespace runner {

// `time` in UTC as "%Y-%m-%dT%H:%M:%SZ", the fraction of a second dropped
// (rounded towards the past, also before 1970).
std::string utc_timestamp(std::chrono::system_clock::time_point time);

}  // namespace runner
