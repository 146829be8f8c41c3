// The paths a suite program was built with: its project root and its default
// tool. The only source of the suite compiled once for each suite program
// (the suite, its golden probe, the soak), each with its own definitions;
// everything else is compiled once and shared.

#include "live_support.hpp"

namespace live_suite {

std::string_view built_project_root() { return KIVO_PROJECT_ROOT; }

std::string_view built_default_binary() { return KIVO_DEFAULT_BINARY; }

}  // namespace live_suite
