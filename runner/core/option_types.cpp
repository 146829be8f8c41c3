/*
 * Picks the warn and critical limits by test kind; the switch leaves only unclassified tests to
 * the fixed pair below.
 */
#include "runner/core/option_types.hpp"

namespace runner {

TimeLimits TimeOptions::limits_for(TestKind kind) const {
    switch (kind) {
        case TestKind::Unit: return unit;
        case TestKind::Integration: return integration;
        case TestKind::Doc: return doc;
        case TestKind::Unclassified: break;
    }
    return TimeLimits{std::chrono::seconds(60), std::chrono::seconds(120)};
}

}  // namespace runner
