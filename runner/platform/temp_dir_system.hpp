#pragma once

// What TempDir asks of the system, defined once per system (temp_dir.cpp,
// temp_dir_windows.cpp); TempDir itself and the registry of the directories
// it owns are shared (temp_dir_owner.cpp). Private to the platform layer.

#include <filesystem>
#include <system_error>

#include "runner/base/expected.hpp"

namespace runner::platform::detail {

// Creates a new directory named `stem` followed by six random letters and
// digits, readable by its owner alone where the system has modes, and never
// one that exists already; the directory's path.
Expected<std::filesystem::path::string_type, std::error_code> make_unique_dir(
    const std::filesystem::path::string_type& stem);

// Deletes the directory `dir` with everything in it, best effort. Links
// (on Windows junctions and every other reparse point too) are removed as
// the links they are, never followed; on Windows read-only entries lose that
// attribute first.
void remove_tree(const std::filesystem::path& dir) noexcept;

}  // namespace runner::platform::detail
