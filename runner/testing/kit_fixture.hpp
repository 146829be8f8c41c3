#pragma once

// The kit's tests' fixture, shared by the tests every system runs
// (kit_test.cpp) and those of one system alone (kit_posix_test.cpp,
// kit_windows_test.cpp). It sees the kit through its public header alone.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "env_guard.hpp"
#include "runner/kit.hpp"

namespace kit_testing {

namespace fs = std::filesystem;
using runner::kit::TempDir;

// Sets (or, with nullopt, removes) one environment variable for the scope
// and puts the old value back after it. The tests here run on one thread.
// On Windows an empty value removes the variable, as the C runtime does.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) { guard_.set(name, value); }

private:
    runner::test_support::EnvGuard guard_;
};

// Standard error, as the kit's notes reach it, for the scope.
class CapturedCerr {
public:
    CapturedCerr() : old_(std::cerr.rdbuf(text_.rdbuf())) {}
    ~CapturedCerr() { std::cerr.rdbuf(old_); }
    CapturedCerr(const CapturedCerr&) = delete;
    CapturedCerr& operator=(const CapturedCerr&) = delete;
    std::string text() const { return text_.str(); }

private:
    std::ostringstream text_;
    std::streambuf* old_;
};

inline TempDir make_dir(const fs::path& parent, std::string_view prefix = "kit_test.") {
    auto made = TempDir::create_in(parent, prefix);
    if (!made) {
        ADD_FAILURE() << "cannot make a directory in " << parent << ": " << made.error().message();
        std::abort();
    }
    return std::move(made).value();
}

class KitTest : public ::testing::Test {
protected:
    KitTest() : work_(make_dir(runner::kit::temp_root())) {}
    const fs::path& work() const { return work_.path(); }

private:
    TempDir work_;
};

}  // namespace kit_testing
