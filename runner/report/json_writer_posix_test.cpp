// How the JSON writer's events reach a stdio stream, watched through the C
// library's cookie streams, which Windows' C runtime does not have.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "runner/platform/file.hpp"
#include "runner/report/json_writer.hpp"
#include "runner/testing/json_stream.hpp"
#include "runner/testing/report_driver.hpp"
#include "runner/text/escape.hpp"
#include "runner/text/utf8.hpp"

namespace runner {
namespace {

using namespace std::chrono_literals;
using test_support::drive_run;
using test_support::every_result;
using test_support::parse_stream;
using test_support::RunShape;
using test_support::Step;
using namespace test_support::records;

// A stdio stream that records every chunk it hands to the system.
class RecordingStream {
public:
    explicit RecordingStream(int buffering) {
        cookie_io_functions_t io{};
        io.write = &RecordingStream::on_write;
        stream_.reset(fopencookie(this, "w", io));
        if (!stream_) throw std::system_error(errno, std::generic_category(), "fopencookie");
        std::setvbuf(stream_.get(), nullptr, buffering, 1 << 20);
    }
    RecordingStream(const RecordingStream&) = delete;
    RecordingStream& operator=(const RecordingStream&) = delete;

    std::FILE* get() const { return stream_.get(); }
    const std::vector<std::string>& chunks() const { return chunks_; }

private:
    static ssize_t on_write(void* self, const char* data, std::size_t size) {
        static_cast<RecordingStream*>(self)->chunks_.emplace_back(data, size);
        return static_cast<ssize_t>(size);
    }

    // Declared after chunks_: closing the stream flushes into it.
    std::vector<std::string> chunks_;
    platform::UniqueFile stream_;
};

// On an unbuffered stream each write reaches the system at once, so every
// chunk shows one hand-over: each must be a whole event with its line feed.
TEST(JsonReporterWrites, EachEventIsHandedOverWhole) {
    RecordingStream stream(_IONBF);
    ReportOutput out(stream.get());
    JsonWriter writer(out);
    drive_run(writer, every_result(true),
              RunShape{.show_output = true, .filtered_out = 0, .shuffle_seed = std::nullopt, .run_time = 1s});
    ASSERT_EQ(stream.chunks().size(), 17u);
    for (const std::string& chunk : stream.chunks()) {
        EXPECT_EQ(chunk.find('\n'), chunk.size() - 1) << chunk;
    }
}

// An output too large to copy into the line goes out in bounded pieces,
// escaped as they go, that join into the one line the event is.
TEST(JsonReporterWrites, ALargeOutputGoesOutInPiecesOfOneLine) {
    std::string output;
    while (output.size() < 4 * text_piece_size) output += "line \"quoted\"\tand \xff bad\n";
    RecordingStream stream(_IONBF);
    ReportOutput out(stream.get());
    JsonWriter writer(out);
    const Step steps[] = {{&fails, RunResult::failed(), std::nullopt, output}};
    drive_run(writer, steps, RunShape{});
    const std::vector<std::string>& chunks = stream.chunks();
    ASSERT_GT(chunks.size(), 5u);
    std::string text;
    for (const std::string& chunk : chunks) {
        EXPECT_LT(chunk.size(), 8 * text_piece_size);
        text += chunk;
    }
    const auto events = parse_stream(text);
    ASSERT_EQ(events.size(), 4u) << text;
    EXPECT_EQ(events[2]["event"], "failed");
    EXPECT_EQ(events[2]["stdout"], utf8_lossy(output));
}

// Flushing is the run loop's business; a buffered stream keeps all events.
TEST(JsonReporterWrites, NeverFlushesOnItsOwn) {
    RecordingStream stream(_IOFBF);
    ReportOutput out(stream.get());
    JsonWriter writer(out);
    writer.report_listing_start();
    drive_run(writer, every_result(true),
              RunShape{.show_output = false, .filtered_out = 0, .shuffle_seed = std::nullopt, .run_time = 1s});
    EXPECT_TRUE(stream.chunks().empty());
}

}  // namespace
}  // namespace runner
