/*
 * Checks that bytes a thread writes land only in that thread's buffer, that a held failure report
 * appears where it was raised, and that a dying thread's output still reaches standard output. The
 * in-process stream tests first put string buffers under the standard streams and then install a
 * capture, so whatever escapes the capture can be read back from those buffers. That order also
 * governs teardown: the capture goes first and puts the string buffers back, then the real streams
 * return. The terminate tests need a child process, because the handler under test ends the
 * process it runs in.
 */
#include "runner/core/capture.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <unistd.h>

#include "runner/testing/waits.hpp"

namespace {

// Points the three standard streams at string buffers, which then stand in
// for the real streams, and puts the real ones back when destroyed.
class StandInStreams {
public:
    StandInStreams()
        : real_out_(std::cout.rdbuf(&out)), real_err_(std::cerr.rdbuf(&err)), real_log_(std::clog.rdbuf(&log)) {}
    ~StandInStreams() {
        // The destructor body runs before the string buffers are destroyed, so no stream is left
        // pointing at a dead one.
        std::cout.rdbuf(real_out_);
        std::cerr.rdbuf(real_err_);
        std::clog.rdbuf(real_log_);
    }
    StandInStreams(const StandInStreams&) = delete;
    StandInStreams& operator=(const StandInStreams&) = delete;

    // Declared ahead of the saved pointers, whose initializers hand these buffers to the streams:
    // members are built in declaration order.
    std::stringbuf out;
    std::stringbuf err;
    std::stringbuf log;

private:
    std::streambuf* real_out_;
    std::streambuf* real_err_;
    std::streambuf* real_log_;
};

TEST(OutputCapture, ThreadsWritingAtOnceEachGetOnlyTheirOwnBytes) {
    const StandInStreams streams;
    const runner::OutputCapture capture;
    constexpr int rounds = 2000;
    runner::test_support::StartLine start(2);
    std::string captured[2];
    auto writer = [&](int index) {
        const char mark = index == 0 ? 'a' : 'b';
        const std::string line = std::string(5, mark) + '\n';
        // A capture belongs to the calling thread, so each writer must begin its own; one begun on
        // the main thread would not cover it.
        runner::begin_thread_capture();
        start.arrive_and_wait();
        for (int i = 0; i < rounds; ++i) {
            // Unformatted writes only: formatted ones reset the shared
            // stream's width, which is itself a race between threads.
            std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
            // With no put area, put arrives at overflow, while write arrives at xsputn and flush
            // at sync, so each round takes all three routes.
            std::cerr.put(mark);
            std::clog.write(&mark, 1).flush();
        }
        // Each thread stores into its own element and the main thread reads only after both joins,
        // so the array needs no lock.
        captured[index] = runner::end_thread_capture();
    };
    std::thread first(writer, 0);
    std::thread second(writer, 1);
    first.join();
    second.join();

    for (int index = 0; index < 2; ++index) {
        const char mark = index == 0 ? 'a' : 'b';
        std::string expected;
        for (int i = 0; i < rounds; ++i) {
            // A round gives 8 bytes: five marks and a line end from cout, then one mark each from
            // cerr and clog. All three streams share the thread's buffer, so the bytes stand in
            // the order written.
            expected += std::string(5, mark) + '\n' + mark + mark;
        }
        EXPECT_EQ(captured[index], expected) << "thread " << index;
    }
    EXPECT_EQ(streams.out.str(), "");
    EXPECT_EQ(streams.err.str(), "");
    EXPECT_EQ(streams.log.str(), "");
}

TEST(OutputCapture, ThreadWithoutBufferReachesTheRealStreams) {
    const StandInStreams streams;
    {
        const runner::OutputCapture capture;
        std::thread([] {
            std::cout << "to out " << 42 << std::endl;
            std::cerr << "to err\n";
            std::clog << "to log\n";
        }).join();
        // The main thread captures meanwhile; its bytes stay its own.
        runner::begin_thread_capture();
        std::cout << "kept back";
        std::thread([] { std::cout << "still real\n"; }).join();
        // Reading leaves the capture running. Ending it removes the buffer, so the next read is
        // empty and "after end" goes to the stream beneath.
        EXPECT_EQ(runner::thread_captured_output(), "kept back");
        EXPECT_EQ(runner::end_thread_capture(), "kept back");
        EXPECT_EQ(runner::thread_captured_output(), "");
        std::cout << "after end\n";
    }
    EXPECT_EQ(streams.out.str(), "to out 42\nstill real\nafter end\n");
    EXPECT_EQ(streams.err.str(), "to err\n");
    EXPECT_EQ(streams.log.str(), "to log\n");
}

TEST(OutputCapture, FormattedOutputIsCapturedWhole) {
    const StandInStreams streams;
    const runner::OutputCapture capture;
    runner::begin_thread_capture();
    // The pieces of a formatted line are appended one after another, and the flush from endl has
    // nothing to pass on while the thread captures.
    std::cout << "n=" << 12345 << ' ' << 2.5 << std::endl;
    std::cerr << std::string(3000, 'x') << '\n';
    const std::string bytes = runner::end_thread_capture();
    EXPECT_EQ(bytes, "n=12345 2.5\n" + std::string(3000, 'x') + "\n");
    EXPECT_EQ(streams.out.str(), "");
}

TEST(OutputCapture, RestoresStreamsAndTerminateHandlerWhenDestroyed) {
    const StandInStreams streams;
    const std::terminate_handler before = std::get_terminate();
    {
        const runner::OutputCapture capture;
        EXPECT_NE(std::cout.rdbuf(), &streams.out);
        EXPECT_NE(std::cerr.rdbuf(), &streams.err);
        EXPECT_NE(std::clog.rdbuf(), &streams.log);
        EXPECT_NE(std::get_terminate(), before);
    }
    EXPECT_EQ(std::cout.rdbuf(), &streams.out);
    EXPECT_EQ(std::cerr.rdbuf(), &streams.err);
    EXPECT_EQ(std::clog.rdbuf(), &streams.log);
    EXPECT_EQ(std::get_terminate(), before);
}

TEST(OutputCapture, NestedCapturesUnwindInOrder) {
    const StandInStreams streams;
    const std::terminate_handler before = std::get_terminate();
    {
        const runner::OutputCapture outer;
        std::streambuf* const outer_route = std::cout.rdbuf();
        const std::terminate_handler outer_handler = std::get_terminate();
        {
            const runner::OutputCapture inner;
            // This thread has no buffer, so its bytes pass from the inner routing buffer to the
            // outer one, which the inner holds as its original, and then to the string buffer.
            std::thread([] { std::cout << "through both\n"; }).join();
        }
        EXPECT_EQ(std::cout.rdbuf(), outer_route);
        EXPECT_EQ(std::get_terminate(), outer_handler);
    }
    EXPECT_EQ(std::cout.rdbuf(), &streams.out);
    EXPECT_EQ(std::get_terminate(), before);
    EXPECT_EQ(streams.out.str(), "through both\n");
}

TEST(OutputCapture, BufferStartsFreshEachTime) {
    const StandInStreams streams;
    const runner::OutputCapture capture;
    runner::begin_thread_capture();
    std::cout.write("one", 3);
    // Beginning again without ending throws "one" away; it is neither returned nor sent to the
    // stream.
    runner::begin_thread_capture();
    EXPECT_EQ(runner::thread_captured_output(), "");
    EXPECT_EQ(runner::end_thread_capture(), "");
    // Ending when no capture is running is allowed and gives an empty string.
    EXPECT_EQ(runner::end_thread_capture(), "");
    EXPECT_EQ(streams.out.str(), "");
}

// The message pointer is made here and moved into the report, which is then its only owner. The
// bracketed marks show where head and tail end up.
runner::HeldFailureReport held_report(std::string message) {
    return {"[head]", std::make_shared<std::string>(std::move(message)), "[tail]"};
}

TEST(HeldFailureReport, IsNotKeptWithoutACapture) {
    const StandInStreams streams;
    const runner::OutputCapture capture;
    // Installing the routing is not enough: this thread has not begun a capture, so the report is
    // refused, and the capture begun next must not contain it.
    EXPECT_FALSE(runner::hold_back_failure_report(held_report("boom")));
    runner::begin_thread_capture();
    EXPECT_EQ(runner::end_thread_capture(), "");
}

// What the thread prints after the report was held, while the test unwinds,
// comes after it; the report lands where it was raised, when the output is
// read or ended, or when the next report is held.
TEST(HeldFailureReport, LandsWhereItWasRaised) {
    const StandInStreams streams;
    const runner::OutputCapture capture;
    runner::begin_thread_capture();
    std::cout << "before ";
    ASSERT_TRUE(runner::hold_back_failure_report(held_report("first")));
    std::cerr << "unwinding ";
    // Holding a second report first puts the earlier one in at offset 7, right after "before ".
    // The second is then held at offset 34, the end of the output so far, "unwinding " included.
    ASSERT_TRUE(runner::hold_back_failure_report(held_report("second")));
    std::cout << "after";
    EXPECT_EQ(runner::thread_captured_output(), "before [head]first[tail]unwinding [head]second[tail]after");
    ASSERT_TRUE(runner::hold_back_failure_report(held_report("third")));
    EXPECT_EQ(runner::end_thread_capture(),
              "before [head]first[tail]unwinding [head]second[tail]after[head]third[tail]");
    EXPECT_EQ(streams.out.str(), "");
    EXPECT_EQ(streams.err.str(), "");
}

TEST(HeldFailureReport, IsDroppedWithTheCaptureItBelongedTo) {
    const StandInStreams streams;
    const runner::OutputCapture capture;
    runner::begin_thread_capture();
    ASSERT_TRUE(runner::hold_back_failure_report(held_report("old")));
    // The held report must go together with the old buffer, since its offset has no meaning in the
    // new one.
    runner::begin_thread_capture();
    std::cout << "new";
    EXPECT_EQ(runner::end_thread_capture(), "new");
}

// A message with room to spare that nothing else shares becomes the
// captured output itself: the report is never a second copy of it. One
// still shared is left as it is.
TEST(HeldFailureReport, IsMadeInTheMessagesBufferWhenItCanBe) {
    const StandInStreams streams;
    const runner::OutputCapture capture;
    const std::string text(100000, 'm');

    runner::begin_thread_capture();
    std::cout << "printed ";
    auto spacious = std::make_shared<std::string>(text);
    // The text around the message is 8 + 6 + 6 + 6 = 26 bytes, so 64 spare bytes let it all fit
    // without a reallocation.
    spacious->reserve(text.size() + 64);
    const char* const buffer = spacious->data();
    // Moving the pointer leaves the report as sole owner, which building in place requires.
    ASSERT_TRUE(runner::hold_back_failure_report({"[head]", std::move(spacious), "[tail]"}));
    std::cout << " later";
    const std::string in_place = runner::end_thread_capture();
    EXPECT_EQ(in_place, "printed [head]" + text + "[tail] later");
    EXPECT_EQ(in_place.data(), buffer);

    runner::begin_thread_capture();
    auto shared = std::make_shared<std::string>(text);
    shared->reserve(text.size() + 64);
    // Passed by copy, so two owners remain and a new string is made although the buffer has the
    // room.
    ASSERT_TRUE(runner::hold_back_failure_report({"[head]", shared, "[tail]"}));
    const std::string copied = runner::end_thread_capture();
    EXPECT_EQ(copied, "[head]" + text + "[tail]");
    EXPECT_NE(copied.data(), shared->data());
    EXPECT_EQ(*shared, text);
}

TEST(ThreadName, IsPerThreadAndUnnamedByDefault) {
    std::string seen_default;
    std::string seen_set;
    std::thread([&] {
        seen_default = std::string(runner::current_thread_name());
        runner::set_current_thread_name("worker_one");
        // Started after its parent took a name, this thread still sees the default: names are not
        // inherited.
        std::thread([&] { seen_set = std::string(runner::current_thread_name()); }).join();
        seen_set += "|" + std::string(runner::current_thread_name());
    }).join();
    EXPECT_EQ(seen_default, "<unnamed>");
    EXPECT_EQ(seen_set, "<unnamed>|worker_one");
}

// The terminate handler must save what the dying thread printed. Runs in a
// re-executed child whose standard output is a file that the previous
// handler reads back onto standard error, where the parent can see it.
std::string terminate_probe_path() {
    // The process id keeps runs apart, and the handler, running in the same process, gets the same
    // path again.
    return (std::filesystem::temp_directory_path() / ("capture_test_terminate." + std::to_string(::getpid()) + ".out"))
        .string();
}

// How the previous handler ends the process: not with 3, which is how
// abort ends it on Windows.
constexpr int handler_exit = 5;
// A separate status, so that a file left behind fails the test.
constexpr int handler_exit_file_left = 6;

[[noreturn]] void previous_handler() {
    // Both streams on the file are closed before its removal: Windows
    // removes no file that is open.
    std::fclose(stdout);
    const std::string path = terminate_probe_path();
    std::string seen;
    {
        std::ifstream in(path, std::ios::binary);
        seen.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::error_code removal;
    std::filesystem::remove(path, removal);
    std::fprintf(stderr, "stdout held [%s]\n", seen.c_str());
    std::fflush(stderr);
    // Ends the process without running destructors or exit handlers, so standard error is flushed
    // beforehand.
    std::_Exit(removal ? handler_exit_file_left : handler_exit);
}

TEST(OutputCapture, TerminateWritesCapturedOutputThenCallsPreviousHandler) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // previous_handler is set first so that the outer capture records it. The nested capture finds
    // the capture's own handler in place and must not record that one, or the handler would call
    // itself without end.
    EXPECT_EXIT(
        {
            if (std::freopen(terminate_probe_path().c_str(), "wb", stdout) == nullptr) {
                // Differs from both of the handler's statuses, so a failed reopen cannot pass for
                // success.
                std::_Exit(9);
            }
            std::set_terminate(previous_handler);
            const runner::OutputCapture capture;
            const runner::OutputCapture nested;
            std::thread([] {
                runner::begin_thread_capture();
                std::cout << "words of the dying test\n";
                // Must be called on the capturing thread, because the handler writes out the
                // buffer of the thread it runs on.
                std::terminate();
            }).join();
        },
        testing::ExitedWithCode(handler_exit), "stdout held \\[words of the dying test\n\\]");
}

TEST(OutputCapture, TerminateWritesAHeldReportWhereItBelongs) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (std::freopen(terminate_probe_path().c_str(), "wb", stdout) == nullptr) {
                std::_Exit(9);
            }
            std::set_terminate(previous_handler);
            const runner::OutputCapture capture;
            std::thread([] {
                runner::begin_thread_capture();
                std::cout << "before\n";
                // Held at offset 7, after "before\n". The handler writes those 7 bytes, the three
                // parts of the report, then "after\n", leaving the buffer itself unchanged.
                runner::hold_back_failure_report(held_report("the failure\n"));
                std::cout << "after\n";
                std::terminate();
            }).join();
        },
        testing::ExitedWithCode(handler_exit), "stdout held \\[before\n\\[head\\]the failure\n\\[tail\\]after\n\\]");
}

}  // namespace
