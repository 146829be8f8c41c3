#include "runner/core/failure.hpp"

#include <atomic>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include "runner/core/capture.hpp"
#include "runner/core/settings.hpp"
#include "runner/platform/file.hpp"
#include "runner/platform/platform.hpp"

namespace runner {

namespace {

// The note about backtraces follows only the first failure report of the
// process; this flag is the one piece of process-wide state it needs.
std::atomic<bool> backtrace_note_written{false};

// "\nthread '<name>' (<tid>) panicked at <file>:<line>:<column>:\n", the
// lines before the message.
std::string report_head(std::string_view file, std::uint_least32_t line, std::uint_least32_t column) {
    std::string head;
    head.reserve(file.size() + 96);
    head += "\nthread '";
    head += current_thread_name();
    head += "' (";
    head += std::to_string(platform::os_thread_id());
    head += ") panicked at ";
    head += file;
    head += ':';
    head += std::to_string(line);
    head += ':';
    head += std::to_string(column);
    head += ":\n";
    return head;
}

// The lines after the message: the backtrace when one was taken, else the
// note about backtraces after the first report of the process, where the
// system can give backtraces at all.
std::string report_tail(std::optional<std::string> backtrace) {
    std::string tail = "\n";
    if (backtrace) {
        tail += "stack backtrace:\n";
        tail += *backtrace;
    } else if (platform::backtraces_available() && !backtrace_note_written.exchange(true)) {
        tail += "note: run with `";
        tail += env::backtrace;
        tail += "=1` environment variable to display a backtrace\n";
    }
    return tail;
}

// Writes a report to std::cerr at once. The message goes out as it is, in
// the middle; holding standard error's lock keeps other threads' writes out
// of the report.
void write_report_now(std::string_view head, std::string_view message, std::string_view tail) {
    const platform::StreamLock hold(stderr);
    for (const std::string_view part : {head, message, tail}) {
        std::cerr.write(part.data(), static_cast<std::streamsize>(part.size()));
    }
    std::cerr.flush();
}

}  // namespace

void write_failure_report(std::string_view message, std::string_view file, std::uint_least32_t line,
                          std::uint_least32_t column) {
    std::optional<std::string> backtrace;
    if (env::read_backtrace(process_env)) {
        // Skips this function and its caller, so the first frame is where
        // the failure was raised.
        backtrace = platform::backtrace_text(2);
    }
    write_report_now(report_head(file, line, column), message, report_tail(std::move(backtrace)));
}

void raise_failure(std::string message, std::string_view file, std::uint_least32_t line, std::uint_least32_t column,
                   int skip_frames) {
    std::optional<std::string> backtrace;
    if (env::read_backtrace(process_env)) {
        // Skips this function as well.
        backtrace = platform::backtrace_text(skip_frames + 1);
    }
    if (env::read_update_golden(process_env)) {
        // The update has made every golden file agree with the run, so what
        // still fails is an expectation written in the source.
        add_failure_notes("note: " + std::string(env::update_golden) +
                          " rewrites golden files only; the expectation that failed is written at " +
                          std::string(file) + ":" + std::to_string(line) + ":" + std::to_string(column) +
                          ": change it there if the new behaviour is intended");
    }
    auto shared = std::make_shared<std::string>(std::move(message));
    HeldFailureReport report{report_head(file, line, column), shared, report_tail(std::move(backtrace))};
    if (!hold_back_failure_report(report)) {
        write_report_now(report.head, *shared, report.tail);
    }
    throw TestFailure(std::shared_ptr<const std::string>(std::move(shared)));
}

std::string describe(std::error_code error) {
    return platform::error_message(error) + " (os error " + std::to_string(error.value()) + ")";
}

std::string debug_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    const auto escape = [&out](unsigned code) {
        char buf[12];
        std::snprintf(buf, sizeof buf, "\\u{%x}", code);
        out += buf;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    escape(byte);
                } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                           static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
                    // U+0080 to U+009F, the C1 controls, in UTF-8.
                    escape(static_cast<unsigned char>(text[++i]));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace runner
