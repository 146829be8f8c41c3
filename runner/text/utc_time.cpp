/*
 * Formats a system clock time as UTC text by splitting it into a calendar date and a time of day.
 */
#include "runner/text/utc_time.hpp"

#include <cstdio>

namespace runner {

std::string utc_timestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // A cast would truncate towards zero; floor takes 1 ms before the epoch to second -1, hence
    // 23:59:59 of the previous day.
    const auto second = floor<seconds>(time);
    const auto day = floor<days>(second);
    const year_month_day date(day);
    const hh_mm_ss clock(second - day);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

}  // namespace runner
