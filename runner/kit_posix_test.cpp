// The kit on POSIX systems alone: what needs a call that Windows lacks (a
// FIFO in a sandbox) or names what only POSIX has (its signals).

#include <gtest/gtest.h>
#include <sys/stat.h>  // mkfifo

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "runner/kit.hpp"
#include "testing/kit_fixture.hpp"

namespace {

using namespace kit_testing;

TEST_F(KitTest, CopyToEngineOutputsGoesUnderTheTestsNameWithNotes) {
    const TempDir sandbox = make_dir(work(), "sandbox.");
    ASSERT_TRUE(runner::kit::write_file(sandbox.path() / "file", "kept bytes").has_value());
    ASSERT_EQ(::mkfifo((sandbox.path() / "fifo").c_str(), 0600), 0);
    const std::string fifo_note = "note: fifo was left out of the sandbox's copy: a FIFO\n";
    const fs::path outputs = work() / "outputs";  // made by the copy
    const std::string name = runner::kit::current_test_name();
    ASSERT_FALSE(name.empty());

    // Outside the runner the test's name is "<unnamed>", which no Windows
    // file may have: this part is POSIX's alone.
    const ScopedEnv set("TEST_UNDECLARED_OUTPUTS_DIR", runner::kit::path_text(outputs));
    {
        const CapturedCerr err;
        runner::kit::copy_to_engine_outputs(sandbox.path());
        EXPECT_EQ(runner::kit::read_file(outputs / name / "file").value(), "kept bytes");
        EXPECT_FALSE(fs::exists(outputs / name / "fifo"));
        EXPECT_EQ(err.text(), fifo_note);
    }
    {
        const CapturedCerr err;
        runner::kit::copy_to_engine_outputs(sandbox.path());
        EXPECT_EQ(runner::kit::read_file(outputs / (name + ".1") / "file").value(), "kept bytes");
        EXPECT_EQ(err.text(), "note: " + runner::kit::path_text(outputs / name) +
                                  " was taken; the sandbox is copied to " +
                                  runner::kit::path_text(outputs / (name + ".1")) + "\n" + fifo_note);
    }
    {
        const CapturedCerr err;
        runner::kit::copy_to_engine_outputs(work() / "missing");
        EXPECT_TRUE(err.text().starts_with("note: the sandbox could not be copied to " +
                                           runner::kit::path_text(outputs / name) + ": "))
            << err.text();
        EXPECT_TRUE(err.text().ends_with("No such file or directory (os error 2)\n")) << err.text();
    }
}

// A name in the sandbox is the tool's to choose: the note about it shows its
// control characters and bytes that are not UTF-8, as a shell word that
// names the file exactly, and never hands them to the terminal.
TEST_F(KitTest, CopyToEngineOutputsNotesShowHostileNames) {
    const TempDir sandbox = make_dir(work(), "sandbox.");
    const std::string name = "\x1b]0;title\x07\xFF";
    ASSERT_EQ(::mkfifo((sandbox.path() / name).c_str(), 0600), 0);
    const ScopedEnv set("TEST_UNDECLARED_OUTPUTS_DIR", runner::kit::path_text(work() / "outputs"));
    const CapturedCerr err;
    runner::kit::copy_to_engine_outputs(sandbox.path());
    EXPECT_EQ(
        err.text(),
        "note: ''\"$(printf '\\033')\"']0;title'\"$(printf '\\007\\377')\"'' was left out of the sandbox's copy: a "
        "FIFO\n");
}

TEST(KitText, SignalsArePosixNames) {
    for (const auto& [signal, name] : {std::pair{SIGSEGV, "SIGSEGV"}, std::pair{SIGKILL, "SIGKILL"},
                                       std::pair{SIGPIPE, "SIGPIPE"}, std::pair{0, "signal 0"}}) {
        EXPECT_EQ(runner::kit::signal_name(signal), name);
    }
}

}  // namespace
