#pragma once

// The usage texts of `kivo`, `kivo live` and each subcommand, and the usage
// error that shows one of them.

#include <span>
#include <string>
#include <string_view>

#include "kivo/command.hpp"
#include "kivo/context.hpp"

namespace kivo {

std::string top_usage();

// The help of `kivo live`, one line for each of `commands` in their order.
std::string live_usage(std::span<const Subcommand> commands);

// The synopsis of one subcommand and where to find more.
std::string subcommand_usage(const Subcommand& command);

// "error: <message>", a blank line and `usage`, all on standard error;
// returns exit_usage.
int usage_error(const Context& context, std::string_view message, const std::string& usage);

// The same with the usage of the subcommand being run.
int usage_error(const Call& call, std::string_view message);

}  // namespace kivo
