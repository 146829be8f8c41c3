/*
 * Tests copy_to_new_file on real files in scratch directories: first that the bytes arrive
 * unchanged, then that a target name already taken makes the copy fail. The second test plants a
 * file or some kind of link at the target and compares a snapshot of the directory outside from
 * before and after the copy. Kinds of link that the system cannot make are noted on the output and
 * passed over.
 */
#include "kivo/files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "kivo/testing/links.hpp"
#include "kivo/testing/sandbox.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;

TEST(CopyToNewFile, CopiesEveryByteToANewFile) {
    const auto root = test::scratch_dir();
    // Across the size copied at once (64 KiB).
    std::string bytes(200000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The pattern repeats every 251 bytes, which does not divide 65536, so a chunk that is
        // repeated, dropped or swapped shows up. Byte 0 is 0, for instance, while byte 65536 is
        // 175. The 200000 bytes make three full chunks and a rest of 3392.
        bytes[i] = static_cast<char>(i * 7 % 251);
    }
    test::write_bytes(root.path() / "from", bytes);
    test::write_bytes(root.path() / "empty", "");
    for (const char* from : {"from", "empty"}) {
        SCOPED_TRACE(from);
        const fs::path to = root.path() / (std::string(from) + ".copy");
        const auto copied = copy_to_new_file(root.path() / from, to);
        EXPECT_TRUE(copied) << copied.error().message();
        // EXPECT_TRUE on the comparison keeps a failure from printing both files in full.
        EXPECT_TRUE(test::read_bytes(to) == test::read_bytes(root.path() / from));
    }
}

TEST(CopyToNewFile, RefusesAnythingAtTheTargetAndWritesThroughNoLink) {
    struct Case {
        const char* what;
        // Plants something at `to`, or says why it cannot.
        runner::Expected<void, std::error_code> (*plant)(const fs::path& outside, const fs::path& to);
        // The error is file_exists, else any.
        bool file_exists = true;
    };
    const Case cases[] = {
        {"a file",
         [](const fs::path&, const fs::path& to) {
             test::write_bytes(to, "taken");
             return runner::Expected<void, std::error_code>();
         }},
        {"a link to a file outside",
         [](const fs::path& outside, const fs::path& to) {
             test::write_bytes(outside / "target.txt", "outside");
             return test::plant_symlink(outside / "target.txt", to);
         }},
        {"a link that leads nowhere",
         [](const fs::path& outside, const fs::path& to) { return test::plant_symlink(outside / "target.txt", to); }},
        {"a directory link",
         [](const fs::path& outside, const fs::path& to) {
             return test::plant_symlink(outside, to, /*directory=*/true);
         },
         false},
        // Windows' own kind of link; not made elsewhere.
        {"a junction", [](const fs::path& outside, const fs::path& to) { return test::plant_junction(outside, to); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh directory for each case: the link that leads nowhere depends on no target.txt
        // being left by the case before it.
        const auto root = test::scratch_dir();
        const fs::path outside = root.path() / "outside";
        fs::create_directories(outside);
        test::write_bytes(root.path() / "from", "source");
        const fs::path to = root.path() / "to";
        if (const auto planted = c.plant(outside, to); !planted) {
            std::cout << "note: " << c.what << " cannot be made here (" << planted.error().message()
                      << "), so not tried\n";
            continue;
        }
        // Taken after planting, since planting may itself write into the outside directory.
        const auto before = test::snapshot_tree(outside);
        const auto copied = copy_to_new_file(root.path() / "from", to);
        EXPECT_FALSE(copied);
        if (c.file_exists) {
            EXPECT_EQ(copied.error(), std::errc::file_exists) << copied.error().message();
        }
        // For the link that leads nowhere, a copy that followed it would create target.txt outside
        // and so change the snapshot.
        EXPECT_EQ(test::snapshot_tree(outside), before);
    }
}

}  // namespace
}  // namespace kivo
