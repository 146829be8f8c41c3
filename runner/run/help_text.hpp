#pragma once

// The help screen of the run's command line.

#include <string>
#include <string_view>

namespace runner::cli {

// The whole help screen, for `program` (the name the suite was started by).
std::string help_text(std::string_view program);

}  // namespace runner::cli
