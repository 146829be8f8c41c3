#pragma once

// Copying a directory tree into a new folder of a directory that someone
// else can write to, without following a symbolic link on either side.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "runner/base/expected.hpp"
#include "runner/platform/process.hpp"

namespace runner::platform {

// How many bytes of file data one copy writes at most, unless told otherwise.
inline constexpr std::uint64_t default_copy_budget = std::uint64_t{64} * 1024 * 1024;
// How many directories deep a copy goes; deeper ones are left out, so that a
// tree of any depth holds a bounded number of descriptors open.
inline constexpr std::size_t copy_depth_limit = 128;

// Why a file of `size` bytes holding `data` bytes of data is left out of a
// copy with `budget_left` bytes left: "<size> bytes, more data than the
// <budget_left> bytes left of the copy's budget", and for a sparse file,
// whose length is more than its data, both: "a sparse file of <size> bytes
// with <data> bytes of data, more than ...".
inline std::string over_budget_reason(std::uint64_t size, std::uint64_t data, std::uint64_t budget_left) {
    const std::string budget = " bytes left of the copy's budget";
    if (data < size) {
        return "a sparse file of " + std::to_string(size) + " bytes with " + std::to_string(data) +
               " bytes of data, more than the " + std::to_string(budget_left) + budget;
    }
    return std::to_string(size) + " bytes, more data than the " + std::to_string(budget_left) + budget;
}

// An entry of the source that is not in the copy, and why.
struct LeftOut {
    // Relative to the source directory.
    std::filesystem::path path;
    // "a FIFO", "a socket", "a device", or a sentence about the size, the
    // depth or the error that kept it out.
    std::string reason;
};

struct CopiedTree {
    // The folder made for the copy: `<destination>/<name>`, or
    // `<destination>/<name>.<n>` when that name was taken.
    std::filesystem::path folder;
    // In the order the copy met them.
    std::vector<LeftOut> left_out;
};

// The platform's error, a std::error_code, with the one thing a tree copy
// must add to it: which of its many paths the error is about.
struct CopyTreeError {
    // operation_canceled when the stop was requested.
    std::error_code error;
    // The path the error is about: in the source, in the copy, or the
    // destination directory itself.
    std::filesystem::path path;
};

// Copies everything under the directory `source` into a folder it creates
// in the directory `destination`, named `name` (a single path component).
//
// The destination directory may be reached through links, but it may hold
// anything, placed by anyone: no entry in it or under it is ever followed
// through a symbolic link. The folder's name
// is taken only if nothing at all has it, a dangling link included;
// otherwise `<name>.1`, `<name>.2`, ... up to `<name>.99`. Everything below is
// made relative to directories opened without following links, each entry
// created exclusively. (Windows has no calls relative to a directory: there
// each directory on the way, on either side, is held open without shared
// deletion, so that it cannot be moved away or replaced by a link while the
// copy works under it.) Links in the source are copied as links, and other
// entries are never followed either; where the system refuses to make a
// link (a symbolic link on Windows needs a privilege), it is left out.
//
// Regular files keep their holes (only their data is read and written) and
// their permission bits; directories keep theirs, with the owner's always
// allowed. FIFOs, sockets and devices, a file whose data would go over what
// is left of `budget` bytes, an entry that cannot be opened and directories
// more than copy_depth_limit deep are left out and named in the result; the
// rest is copied.
//
// `stop` is looked at before every entry and every chunk of a file (1 MiB).
// Once it is requested, or on any error but those that leave an entry out,
// the folder is removed again, without following links, and the error
// names the path it is about (operation_canceled for a stop).
Expected<CopiedTree, CopyTreeError> copy_tree(const std::filesystem::path& source,
                                              const std::filesystem::path& destination, std::string_view name,
                                              const RunStop& stop, std::uint64_t budget = default_copy_budget);

}  // namespace runner::platform
