// run_to_completion on Windows, driven by the probe program
// (testing/child_probe.cpp), which says what it received and does what its
// arguments ask.

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runner/platform/command_line.hpp"
#include "runner/platform/process.hpp"
#include "runner/platform/run_stop_windows.hpp"
#include "runner/platform/unique_handle.hpp"
#include "runner/platform/utf16.hpp"
#include "runner/testing/scratch_dir.hpp"

namespace runner::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Tests compare this text byte for byte with the argv[0] the child reports, so its exact spelling
// matters, not just the file it leads to.
const std::string probe_path = CHILD_PROBE;

// The probe works through its arguments from left to right, an action word followed by its
// operands, so {"print", "before", "exit", "3"} prints and then exits with 3. The program's own
// name is not part of args.
ChildCommand probe(std::vector<std::string> actions) {
    ChildCommand result;
    result.program = probe_path;
    result.args = std::move(actions);
    return result;
}

// A failed run is recorded as a non-fatal failure and yields an empty ChildOutput, so the calling
// test goes on. Tests that index into the output therefore need an ASSERT on its size first.
ChildOutput run_ok(const ChildCommand& command, const RunStop& stop = process_run_stop()) {
    auto result = run_to_completion(command, stop);
    if (!result) {
        ADD_FAILURE() << "run failed: " << result.error().message() << " (" << result.error().value() << ")";
        return {};
    }
    return std::move(result).value();
}

// Only lines ended by '\n' are returned: "a\nb" gives {"a"}, and the unfinished "b" is dropped. A
// '\r' stays part of its line.
std::vector<std::string> lines_of(const Bytes& bytes) {
    std::vector<std::string> lines;
    std::string line;
    for (const auto byte : bytes) {
        if (byte == '\n') {
            lines.push_back(std::move(line));
            // The move above leaves the string valid but with unspecified content, so it has to be
            // emptied before the next line is gathered.
            line.clear();
        } else {
            line += static_cast<char>(byte);
        }
    }
    return lines;
}

// Hex keeps an argument on one output line whatever it holds: a newline inside it becomes "0a" and
// can't split the line in lines_of.
std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        // Where char is signed, 0xc3 is negative, and shifting it without this cast would give a
        // negative index into digits.
        const auto byte = static_cast<unsigned char>(c);
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// What the probe's `out N` and `err N` write.
Bytes probe_bytes(std::size_t size) {
    // The pattern repeats every 251 bytes, which doesn't divide a power of two, so a lost or
    // swapped buffer shows up. Dropping 4096 bytes, for example, moves the pattern by 4096 % 251 =
    // 80 places and changes every byte that follows.
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 % 251);
    }
    return bytes;
}

// A directory of its own under the system's temporary directory, removed
// with all it holds.
using runner::test_support::ScratchDir;

// Paths are UTF-16 inside on Windows while the command's strings are UTF-8. Going through
// path.string() would use the system's narrow code page and could lose characters.
std::string utf8_path(const std::filesystem::path& path) { return from_wide(path.native()); }

// Whether the process `pid` is still running two seconds on (a terminated
// job's processes take a moment to go).
bool still_running(unsigned long pid) {
    // SYNCHRONIZE is the one right that waiting on a process needs. A null handle is read as a
    // process that is already gone.
    const UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
    if (!process) {
        return false;
    }
    // The wait returns as soon as the process ends, so the two seconds are spent in full only when
    // the answer is true.
    return ::WaitForSingleObject(process.get(), 2000) == WAIT_TIMEOUT;
}

// For "spawned 1234" the eight characters of the prefix are skipped and 1234 is returned. 0 stands
// for no such line; Windows gives that id to its idle process, so it can't be a real child's.
unsigned long spawned_pid(const Bytes& out) {
    for (const auto& line : lines_of(out)) {
        if (line.starts_with("spawned ")) {
            return std::stoul(line.substr(8));
        }
    }
    return 0;
}

// Checks the text alone, without starting a process. Blanks, tabs, quotes and empty arguments call
// for quoting, and backslashes are doubled only before a quote: two of them and a quote become
// five and a quote. "end\" stays bare, but "trailing space\" needs its backslash doubled, or it
// would escape the closing quote.
TEST(WindowsCommandLineTest, QuotesAsTheCRuntimeSplits) {
    const struct {
        std::string program;
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {"C:\\bin\\kivo.exe", {"plain", "two words", ""}, R"(C:\bin\kivo.exe plain "two words" "")"},
        {"C:\\Program Files\\kivo.exe", {"a\\b"}, R"("C:\Program Files\kivo.exe" a\b)"},
        {"kivo", {"say \"hi\"", "end\\", "mid\\\\\"q"}, R"(kivo "say \"hi\"" end\ "mid\\\\\"q")"},
        {"kivo", {"trailing space\\", "tab\there"}, "kivo \"trailing space\\\\\" \"tab\there\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(windows_command_line(c.program, c.args), c.line);
    }
}

// What the CRT of a real child makes of each argument, byte for byte.
TEST(RunToCompletionWindowsTest, ArgumentsArriveIntact) {
    // The percent signs and operators would be changed by a shell, so they show that none is in
    // between. One literal is split in two because the hex escape before the "d" would otherwise
    // swallow that letter as another digit. The last entry needs a surrogate pair in UTF-16.
    const std::vector<std::string> arguments = {
        "plain",
        "two words",
        "tab\there",
        "",
        "quote\"inside",
        "\"",
        "\"\"",
        "\\",
        "trailing\\",
        "trailing space\\",
        "\\\\server\\share path\\",
        "back\\\\\"slash and quote",
        "a\\\\b",
        "new\nline",
        "%PATH% ^&|<> *?",
        "\xc3\xbcn\xc3\xaf c\xc3\xb8"
        "d\xc3\xa9 \xe2\x9c\x93 \xe6\x97\xa5\xe6\x9c\xac",
        "\xf0\x9f\x98\x80",
    };
    auto command = probe({"args"});
    command.args.insert(command.args.end(), arguments.begin(), arguments.end());
    const auto lines = lines_of(run_ok(command).out);
    // The two extra lines are argv[0] and the word "args" itself. The check is fatal because the
    // lines are indexed below.
    ASSERT_EQ(lines.size(), arguments.size() + 2);
    EXPECT_EQ(lines[0], "arg:" + hex(probe_path));
    EXPECT_EQ(lines[1], "arg:" + hex("args"));
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        EXPECT_EQ(lines[i + 2], "arg:" + hex(arguments[i])) << testing::PrintToString(arguments[i]);
    }
}

// argv[0] follows the runtime's simpler rule: quoted whole, no escapes.
TEST(RunToCompletionWindowsTest, ProgramPathWithBlanksAndNonAsciiArrivesIntact) {
    const ScratchDir dir("process test dir \xc3\xa9 ");
    const auto copy = dir.path() / L"child probe.exe";
    // to_wide decodes the path as UTF-8; a path built straight from the narrow string would be
    // read in the system's code page.
    std::filesystem::copy_file(std::filesystem::path(to_wide(probe_path)), copy);
    ChildCommand command;
    command.program = utf8_path(copy);
    command.args = {"args", "x y"};
    const auto output = run_ok(command);
    const auto lines = lines_of(output.out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "arg:" + hex(command.program));
    EXPECT_EQ(lines[2], "arg:" + hex("x y"));
}

TEST(RunToCompletionWindowsTest, ProgramThatCannotBeStartedIsNoSuchFile) {
    const struct {
        const char* what;
        std::string program;
        std::optional<std::filesystem::path> working_dir;
    } cases[] = {
        {"missing absolute path", "C:\\nonexistent\\dir\\kivo.exe", std::nullopt},
        {"name not on PATH", "no-such-program-anywhere-4711", std::nullopt},
        {"empty program", "", std::nullopt},
        {"missing working directory", probe_path, std::filesystem::temp_directory_path() / L"no such dir 4711"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The probe's arguments are harmless filler: in the last case the program does exist, and
        // only its working directory is missing.
        ChildCommand command = probe({"exit", "0"});
        command.program = c.program;
        command.working_dir = c.working_dir;
        const auto result = run_to_completion(command);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), std::errc::no_such_file_or_directory);
        // The report the callers write reads as it does on POSIX.
        EXPECT_EQ(result.error().message(), "No such file or directory");
        // 2 is ENOENT but also the Windows code ERROR_FILE_NOT_FOUND, so the number alone would
        // not tell the two apart; the message check does.
        EXPECT_EQ(result.error().value(), 2);
    }
}

TEST(RunToCompletionWindowsTest, ExitCodesAreSigned32BitValues) {
    // Windows keeps the exit code as an unsigned 32-bit value, so -1 is stored as 0xFFFFFFFF and
    // has to be read back as signed. 256 would come out as 0 if only the low eight bits were kept.
    for (const std::int32_t code : {0, 1, 255, 256, -1, -1073741819, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(code);
        const auto output = run_ok(probe({"exit", std::to_string(code)}));
        EXPECT_EQ(output.exit_code, code);
        EXPECT_EQ(output.signal, std::nullopt);
        EXPECT_FALSE(output.timed_out);
    }
}

TEST(RunToCompletionWindowsTest, CrashReadsAsAccessViolation) {
    const auto output = run_ok(probe({"print", "before", "crash", "print", "after"}));
    // This is 0xC0000005, STATUS_ACCESS_VIOLATION, read as a signed 32-bit value. Windows has no
    // signal to report, so the crash shows in the exit code alone.
    EXPECT_EQ(output.exit_code, -1073741819);
    EXPECT_EQ(output.signal, std::nullopt);
    EXPECT_EQ(lines_of(output.out), std::vector<std::string>{"before"});
}

// Sets a variable of this process for the test's duration; its earlier
// value, if any, comes back afterwards.
class ScopedEnv {
public:
    // Keeps the name pointer without copying the text, so the name must outlive the object; the
    // string literals used here do.
    ScopedEnv(const wchar_t* name, const wchar_t* value) : name_(name) {
        // 32767 characters is the Windows limit for a variable's value, terminator included, so
        // one call is enough and no retry with a larger buffer is needed.
        std::wstring old(32767, L'\0');
        const DWORD size = ::GetEnvironmentVariableW(name, old.data(), static_cast<DWORD>(old.size()));
        // A size of 0 can mean a missing variable or an empty one. The last error tells them
        // apart, so that an empty variable is restored as empty and not removed.
        if (size > 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
            old.resize(size);
            old_ = std::move(old);
        }
        set_ = ::SetEnvironmentVariableW(name, value) != 0;
    }
    // Passing null removes the variable, which is the right restoration when it did not exist
    // before.
    ~ScopedEnv() { ::SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
    // A copy would restore the variable a second time, perhaps over a newer value.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    bool set() const { return set_; }

private:
    const wchar_t* name_;
    std::optional<std::wstring> old_;
    bool set_ = false;
};

TEST(RunToCompletionWindowsTest, EnvironmentNamesMatchWhateverTheirCase) {
    const ScopedEnv kept(L"Process_Test_Kept", L"kept \u00e9");
    const ScopedEnv replaced(L"Process_Test_Home", L"old");
    const ScopedEnv removed(L"Process_Test_Removed", L"gone");
    // The hidden entries that hold each drive's current directory.
    const ScopedEnv hidden(L"=Q:", L"Q:\\probe");
    ASSERT_TRUE(hidden.set());

    // Five variables are asked for but four lines are expected below, as the probe prints nothing
    // for the removed one. It answers with the name as stored, not as asked, so the output shows
    // which spelling survived.
    auto command = probe({"env", "process_test_kept", "env", "PROCESS_TEST_HOME", "env", "process_test_removed", "env",
                          "Process_Test_New", "env", "=Q:"});
    // Two entries name the same variable in different case. The later one wins with both its
    // spelling and its value, giving "process_test_home=new". The value "a=b c" shows that only
    // the first equals sign separates name from value.
    command.env = {{"PROCESS_TEST_HOME", "first"}, {"process_test_new", "a=b c"}, {"process_test_home", "new"}};
    command.env_remove = {"PROCESS_TEST_REMOVED"};
    const auto lines = lines_of(run_ok(command).out);
    EXPECT_EQ(lines, (std::vector<std::string>{"Process_Test_Kept=kept \xc3\xa9", "process_test_home=new",
                                               "process_test_new=a=b c", "=Q:=Q:\\probe"}));

    // The parent's own environment is left as it was.
    wchar_t value[16] = {};
    // On success the call returns the length without the terminator, so 3 is the length of "old".
    EXPECT_EQ(::GetEnvironmentVariableW(L"PROCESS_TEST_HOME", value, 16), 3u);
    EXPECT_STREQ(value, L"old");
    EXPECT_EQ(::GetEnvironmentVariableW(L"Process_Test_New", value, 16), 0u);
}

TEST(RunToCompletionWindowsTest, WorkingDirectoryIsTheChildsOnly) {
    const ScratchDir dir("process test cwd \xc3\xa9 ");
    const auto before = std::filesystem::current_path();
    auto command = probe({"cwd"});
    command.working_dir = dir.path();
    const auto lines = lines_of(run_ok(command).out);
    ASSERT_EQ(lines.size(), 1u);
    // equivalent asks whether both paths lead to the same directory, so a different spelling of
    // it, such as a short 8.3 name, doesn't fail the test.
    EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(to_wide(lines[0])), dir.path())) << lines[0];
    // The current directory belongs to the whole process, so changing it around the start would
    // disturb other threads too.
    EXPECT_EQ(std::filesystem::current_path(), before);
}

TEST(RunToCompletionWindowsTest, MegabytesOnBothStreamsArriveCompleteAndInOrder) {
    // Each stream alone overfills its pipe while the other waits, so reading
    // one to the end before the other would deadlock.
    const auto output = run_ok(probe({"out", "2000000", "err", "2000000", "out", "100000", "err", "100"}));
    EXPECT_EQ(output.exit_code, 0);
    // The probe restarts its pattern with every `out` action, so the expected stream is two
    // patterns joined and not one of 2100000 bytes.
    Bytes out = probe_bytes(2000000);
    const Bytes more = probe_bytes(100000);
    out.insert(out.end(), more.begin(), more.end());
    Bytes err = probe_bytes(2000000);
    const Bytes last = probe_bytes(100);
    err.insert(err.end(), last.begin(), last.end());
    // Comparing inside EXPECT_TRUE makes a failure report the received size instead of listing
    // elements.
    EXPECT_TRUE(output.out == out) << "stdout has " << output.out.size() << " bytes";
    EXPECT_TRUE(output.err == err) << "stderr has " << output.err.size() << " bytes";
}

// Must give the same text as the probe's `stdin` action, which reports size and hash instead of
// echoing megabytes. The hash is 64-bit FNV-1a: xor with the byte, then multiply, wrapping modulo
// 2^64. For empty input the starting value remains unchanged.
std::string input_summary(std::string_view input) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : input) {
        // Without the cast a byte such as 0xff could be sign-extended and flip the upper bits of
        // the hash as well.
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    return "stdin " + std::to_string(input.size()) + " " + std::to_string(hash);
}

TEST(RunToCompletionWindowsTest, InputReachesTheChildAndIsThenClosed) {
    std::string big(std::size_t{3} << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        // 13 is odd, so the pattern runs through all 256 byte values, among them NUL, '\r' and
        // '\n'. A text-mode translation on the way would change the size or the hash.
        big[i] = static_cast<char>(i * 13 % 256);
    }
    const struct {
        const char* what;
        std::string input;
        std::vector<std::string> actions;
        std::size_t out_size;
    } cases[] = {
        {"none: end of input at once", "", {"stdin"}, 0},
        {"a line", "first line\r\nsecond \xff line\n", {"stdin"}, 0},
        // The child fills its output pipe before it reads: writing all the
        // input before draining would deadlock.
        {"megabytes, after megabytes of output", big, {"out", "2000000", "stdin"}, 2000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto command = probe(c.actions);
        command.input = c.input;
        const auto output = run_ok(command);
        EXPECT_EQ(output.exit_code, 0);
        // Fatal, because the iterator formed next would lie beyond the end of a shorter output.
        ASSERT_GE(output.out.size(), c.out_size);
        // The pattern bytes include the value of '\n', so they must be cut off before the rest is
        // split into lines.
        const Bytes tail(output.out.begin() + static_cast<std::ptrdiff_t>(c.out_size), output.out.end());
        EXPECT_EQ(lines_of(tail), std::vector<std::string>{input_summary(c.input)});
    }
}

TEST(RunToCompletionWindowsTest, ChildThatIgnoresItsInputEndsNormally) {
    auto command = probe({"exit", "5"});
    // The child exits without reading this mebibyte. The write that breaks off as a result must
    // not turn the run into an error or hide the exit code 5.
    command.input = std::string(std::size_t{1} << 20, 'x');
    EXPECT_EQ(run_ok(command).exit_code, 5);
}

TEST(RunToCompletionWindowsTest, TimeLimitEndsTheWholeTreeWithTheOutputSoFar) {
    // What stands between "spawn" and "--" is done by the grandchild, the rest by the child. Both
    // sleep for 30 seconds, so only the time limit can end them soon enough for the bounds below.
    auto command = probe({"spawn", "sleep", "30000", "--", "print", "waiting", "sleep", "30000"});
    command.time_limit = 600ms;
    const auto started = Clock::now();
    const auto output = run_ok(command);
    const auto elapsed = Clock::now() - started;
    EXPECT_TRUE(output.timed_out);
    EXPECT_EQ(output.exit_code, std::nullopt);
    EXPECT_EQ(output.signal, std::nullopt);
    EXPECT_GE(elapsed, 600ms);
    // Allows the limit, one pipe_grace for the pipes to close and a second of slack, still far
    // below the 30 seconds of sleep.
    EXPECT_LT(elapsed, 600ms + pipe_grace + 1000ms);
    const auto lines = lines_of(output.out);
    // The first line is the "spawned" report with the grandchild's id, read further down.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "waiting");
    const auto grandchild = spawned_pid(output.out);
    ASSERT_NE(grandchild, 0u);
    // Ending only the direct child would leave the grandchild asleep and fail here.
    EXPECT_FALSE(still_running(grandchild));
}

TEST(RunToCompletionWindowsTest, ChildThatEndsWithinItsLimitIsNotTimedOut) {
    auto command = probe({"print", "done", "exit", "4"});
    command.time_limit = 10s;
    const auto output = run_ok(command);
    EXPECT_FALSE(output.timed_out);
    EXPECT_EQ(output.exit_code, 4);
    EXPECT_EQ(lines_of(output.out), std::vector<std::string>{"done"});
}

TEST(RunToCompletionWindowsTest, DescendantsHoldingThePipesAfterTheExitAreEnded) {
    // Within pipe_grace the late output still counts. The child waits until
    // its own child runs, as starting one may take longer than pipe_grace.
    const std::string started_event = "process-test-late-" + std::to_string(::GetCurrentProcessId());
    // The event is set up before the spawn and carries this process's id, so that test programs
    // running side by side don't share it. The grandchild signals, sleeps 100 ms and prints
    // "late"; the child, once woken, prints "early" and exits. "late" thus arrives after the
    // child's exit, over a pipe the grandchild still holds.
    const auto prompt = run_ok(probe({"event", started_event, "spawn", "signal", started_event, "sleep", "100", "print",
                                      "late", "--", "await", started_event, "print", "early", "exit", "3"}));
    EXPECT_EQ(prompt.exit_code, 3);
    const auto prompt_lines = lines_of(prompt.out);
    ASSERT_EQ(prompt_lines.size(), 3u);
    EXPECT_EQ(prompt_lines[1], "early");
    EXPECT_EQ(prompt_lines[2], "late");

    const auto started = Clock::now();
    // This grandchild keeps the pipes open for 30 seconds and writes nothing, so the run has to
    // wait out pipe_grace and then end it. The child's own exit code 3 still stands, and timed_out
    // stays false.
    const auto held = run_ok(probe({"spawn", "sleep", "30000", "--", "print", "gone", "exit", "3"}));
    const auto elapsed = Clock::now() - started;
    EXPECT_EQ(held.exit_code, 3);
    EXPECT_FALSE(held.timed_out);
    EXPECT_GE(elapsed, pipe_grace);
    EXPECT_LT(elapsed, pipe_grace + 1500ms);
    const auto holder = spawned_pid(held.out);
    ASSERT_NE(holder, 0u);
    EXPECT_FALSE(still_running(holder));
}

// A missing or empty file leaves 0, which callers read as "not written yet".
unsigned long pid_in_file(const std::filesystem::path& file) {
    unsigned long pid = 0;
    std::ifstream(file) >> pid;
    return pid;
}

TEST(RunToCompletionWindowsTest, StopEndsTheTreeOfRunsInProgressAndRefusesLaterOnes) {
    const ScratchDir dir("process test stop ");
    const auto pid_file = dir.path() / L"grandchild";
    // A stop of its own, as a request on the process-wide one would make later tests' runs be
    // refused.
    RunStop stop;
    // Starts out as a success, so the cancelled error found later must have come from the run
    // itself.
    Expected<ChildOutput, std::error_code> in_progress = ChildOutput{};
    const auto started = Clock::now();
    std::thread runner([&] {
        in_progress = run_to_completion(
            probe({"pidfile", utf8_path(pid_file), "spawn", "sleep", "30000", "--", "sleep", "30000"}), stop);
    });
    // Until the grandchild is there.
    while (pid_in_file(pid_file) == 0 && Clock::now() - started < 5s) {
        std::this_thread::sleep_for(20ms);
    }
    const auto requested = Clock::now();
    stop.request();
    stop.request();  // a second request changes nothing
    // The thread writes in_progress without a lock, so the result may be read only after the join.
    runner.join();
    EXPECT_LT(Clock::now() - requested, 1000ms);
    ASSERT_FALSE(in_progress.has_value());
    EXPECT_EQ(in_progress.error(), std::errc::operation_canceled);
    const auto grandchild = pid_in_file(pid_file);
    ASSERT_NE(grandchild, 0u);
    EXPECT_FALSE(still_running(grandchild));
    // A zero wait is enough: the run has returned, so its child must no longer be counted.
    EXPECT_TRUE(stop.await_no_children(0ms));

    const auto touched = dir.path() / L"started";
    // The probe would create this file as its first act, so its absence shows that the refused run
    // did not get as far as running the probe's action.
    const auto later = run_to_completion(probe({"touch", utf8_path(touched)}), stop);
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error(), std::errc::operation_canceled);
    EXPECT_FALSE(std::filesystem::exists(touched));
}

TEST(RunToCompletionWindowsTest, HurryEndsEveryRunAtOnce) {
    RunStop stop;
    constexpr std::size_t runs = 3;
    // Sized before the threads start, so that each writes to its own element without a lock and no
    // element moves.
    std::vector<Expected<ChildOutput, std::error_code>> results(runs, ChildOutput{});
    std::vector<std::thread> runners;
    for (std::size_t i = 0; i < runs; ++i) {
        // The index is captured by value; by reference, a thread could see it after the loop has
        // moved on.
        runners.emplace_back([&, i] { results[i] = run_to_completion(probe({"sleep", "30000"}), stop); });
    }
    // Gives the children time to start, so that the next check finds them running and hurry ends
    // real processes rather than refusing starts.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(stop.await_no_children(0ms));
    const auto hurried = Clock::now();
    stop.hurry();
    EXPECT_TRUE(stop.await_no_children(1000ms));
    for (std::thread& thread : runners) thread.join();
    EXPECT_LT(Clock::now() - hurried, 1000ms);
    for (const auto& result : results) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), std::errc::operation_canceled);
    }
    // Only hurry was called, so this shows that it counts as a request too.
    EXPECT_TRUE(stop.requested());
    EXPECT_TRUE(stop.hurried());
    ASSERT_NE(stop.wakes(), nullptr);
    // A zero timeout only looks at the event. Both must still be set after the runs that watched
    // them have ended.
    EXPECT_EQ(::WaitForSingleObject(stop.wakes()->requested.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(::WaitForSingleObject(stop.wakes()->hurried.get(), 0), WAIT_OBJECT_0);
}

TEST(RunToCompletionWindowsTest, NoChildHoldsThePipesOfRunsStartedBesideIt) {
    // Children that run until the end of the test start one after another
    // on threads of their own while quick runs go on on another. A slow
    // child that inherited a quick run's pipe end would keep that run from
    // seeing the end of its output: it would wait pipe_grace, end its own
    // job (which does not hold the slow child) and give the pipes up after
    // pipe_grace more. A start, slow as it may be here, takes less.
    RunStop slow_stop;
    // The slow children get this stop while the quick runs use the process-wide one, so hurry
    // below ends the slow ones alone.
    std::vector<std::thread> slow;
    std::thread quick([&] {
        for (int i = 0; i < 12; ++i) {
            const auto started = Clock::now();
            const auto output = run_ok(probe({"print", "quick"}));
            const auto elapsed = Clock::now() - started;
            EXPECT_LT(elapsed, 2 * pipe_grace) << "run " << i;
            EXPECT_EQ(lines_of(output.out), std::vector<std::string>{"quick"});
        }
    });
    for (int i = 0; i < 8; ++i) {
        slow.emplace_back([&] { (void)run_to_completion(probe({"sleep", "30000"}), slow_stop); });
        // Spreads the eight starts over about half a second, so that they fall at different points
        // of the quick runs.
        std::this_thread::sleep_for(60ms);
    }
    // The quick runs must finish while the slow children are still alive; ending those first would
    // close a wrongly inherited pipe end and hide the fault this test looks for.
    quick.join();
    slow_stop.hurry();
    for (auto& thread : slow) {
        thread.join();
    }
}

TEST(RunToCompletionWindowsTest, EveryWayOfEndingReleasesItsHandles) {
    RunStop stopped;
    stopped.request();
    process_run_stop();
    // A first run, like the two stops set up above, may create handles that stay open for good.
    // Doing this before the first count keeps them from looking like a leak.
    run_ok(probe({"exit", "0"}));
    DWORD before = 0;
    ASSERT_TRUE(::GetProcessHandleCount(::GetCurrentProcess(), &before));
    run_ok(probe({"print", "out", "err", "10"}));
    ChildCommand missing;
    missing.program = "C:\\nonexistent\\kivo.exe";
    EXPECT_FALSE(run_to_completion(missing).has_value());
    auto limited = probe({"sleep", "30000"});
    limited.time_limit = 50ms;
    run_ok(limited);
    // The child exits at once but its own child holds the pipes, so this run takes the path that
    // ends descendants.
    run_ok(probe({"spawn", "sleep", "30000", "--", "exit", "0"}));
    auto ignored_input = probe({"exit", "0"});
    ignored_input.input = std::string(std::size_t{1} << 20, 'x');
    run_ok(ignored_input);
    EXPECT_EQ(run_to_completion(probe({"exit", "0"}), stopped).error(), std::errc::operation_canceled);
    DWORD after = 0;
    ASSERT_TRUE(::GetProcessHandleCount(::GetCurrentProcess(), &after));
    // The counts must match exactly: one handle left behind by a single kind of ending is enough
    // to fail.
    EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace runner::platform
