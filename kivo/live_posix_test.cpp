// The modes of the files the tool writes: POSIX's permission bits and umask,
// which Windows has not.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kivo/live.hpp"
#include "kivo/testing/sandbox.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;

// The process's umask for one test; the previous one comes back however the
// test ends.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : previous_(::umask(mask)) {}
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;
    ~UmaskGuard() { ::umask(previous_); }

private:
    mode_t previous_;
};

class LiveModes : public ::testing::Test {
protected:
    // `kivo live <args>` with the state directory below; its exit status.
    int live(std::vector<std::string> args) {
        args.insert(args.begin(), "live");
        std::ostringstream out;
        std::ostringstream err;
        const Context context{
            .out = out,
            .err = err,
            .env = [this](std::string_view name) -> std::optional<std::string> {
                if (name == "ZEB_HOME") return state.string();
                return std::nullopt;
            },
            .working_dir = root.path(),
            .now = [] { return std::chrono::system_clock::time_point(); },
            .sleep = [](std::chrono::seconds) {},
        };
        const int exit = run(args, context);
        EXPECT_EQ(exit, 0) << err.str();
        return exit;
    }

    fs::path context_file(const std::string& id) const { return state / "psyches" / "tracked" / (id + ".md"); }

    runner::platform::TempDir root = test::scratch_dir();
    fs::path state = root.path() / "state";
};

TEST_F(LiveModes, ContextSaveGivesTheFileTheModeTheUmaskAllows) {
    for (const auto& [mask, mode] :
         {std::pair{mode_t{022}, fs::perms{0644}}, std::pair{mode_t{002}, fs::perms{0664}}}) {
        SCOPED_TRACE(::testing::Message() << "umask 0" << std::oct << mask);
        const UmaskGuard umask(mask);
        fs::remove_all(state);
        ASSERT_EQ(live({"context-save", "testid", "summary"}), 0);
        EXPECT_EQ(fs::status(context_file("testid")).permissions(), mode);
    }
}

// A saved context that replaces one of other permissions, and a fork's
// copy of one, get what the umask allows, not what the old file had.
TEST_F(LiveModes, ReplacedAndForkedContextsGetTheModeTheUmaskAllows) {
    const UmaskGuard umask(022);
    ASSERT_EQ(live({"context-save", "src", "first"}), 0);
    fs::permissions(context_file("src"), fs::perms{0600});
    ASSERT_EQ(live({"context-save", "src", "second"}), 0);
    EXPECT_EQ(fs::status(context_file("src")).permissions(), fs::perms{0644});
    EXPECT_EQ(test::read_bytes(context_file("src")), "# Context of src\n\nsecond\n");

    fs::permissions(context_file("src"), fs::perms{0600});
    ASSERT_EQ(live({"fork", "src", "copy"}), 0);
    EXPECT_EQ(fs::status(context_file("copy")).permissions(), fs::perms{0644});
    EXPECT_EQ(test::read_bytes(context_file("copy")), test::read_bytes(context_file("src")));
}

}  // namespace
}  // namespace kivo
