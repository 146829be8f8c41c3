/*
 * Checks the period given as text and blocks through the context's `sleep`, which is not called
 * for a refused period; the caller must have made sure that `args[0]` exists.
 */
#include "kivo/pulse_wait.hpp"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>

#include "kivo/agent_id.hpp"
#include "kivo/messages.hpp"
#include "kivo/usage.hpp"

namespace kivo {

int pulse_wait(const Call& call) {
    const std::string& text = call.args[0];
    const char* const last = text.data() + text.size();
    std::int64_t seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), last, seconds);
    // `90s` parses as 90 but leaves `end` at the `s`; a value beyond 64 bits sets `ec`. `-5`
    // passes here and fails the minimum below.
    if (text.empty() || ec != std::errc{} || end != last) {
        return usage_error(call, "invalid pulse period '" + printable(text) + "': expected a whole number of seconds");
    }
    if (seconds < min_pulse_period.count()) {
        return fail(call.context, "Minimum pulse period is " + std::to_string(min_pulse_period.count()) +
                                      " seconds (got " + text + ")");
    }
    call.context.sleep(std::chrono::seconds{seconds});
    return exit_success;
}

}  // namespace kivo
