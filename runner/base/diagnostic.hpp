#pragma once

// The error of the floors above the platform: what went wrong, as the text
// a user sees. Returned as `Expected<T, Diagnostic>`. The platform itself
// returns the system's own `std::error_code`, which the floors above turn
// into a diagnostic where they know what was being done and to which path.

#include <string>

namespace runner {

struct Diagnostic {
    // Shown as it is: a malformed setting, a file that cannot be written, a
    // document that cannot be read, with where and why.
    std::string message;
};

}  // namespace runner
