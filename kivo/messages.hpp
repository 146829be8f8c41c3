#pragma once

// Notes and errors on standard error. Each message goes out in one insertion:
// standard error is unbuffered, and piecewise insertion would cost a write per
// piece and let the lines of concurrent writers interleave.

#include <string>
#include <string_view>

#include "kivo/context.hpp"

namespace kivo {

// `text` and a line feed.
void note(const Context& context, std::string text);

// "error: <message>" and a line feed; returns exit_failure.
int fail(const Context& context, std::string_view message);

}  // namespace kivo
