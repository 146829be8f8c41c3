#include "runner/check.hpp"

#include <atomic>
#include <cstdio>
#include <iostream>

#include "runner/run/capture.hpp"
#include "runner/run/settings.hpp"
#include "runner/platform/platform.hpp"

namespace runner {

namespace {

// The note about backtraces follows only the first failure report of the
// process; this flag is the one piece of process-wide state it needs.
std::atomic<bool> backtrace_note_written{false};

}  // namespace

void write_failure_report(std::string_view message, std::string_view file, std::uint_least32_t line,
                          std::uint_least32_t column) {
    std::string report;
    report.reserve(message.size() + file.size() + 96);
    report += "\nthread '";
    report += current_thread_name();
    report += "' (";
    report += std::to_string(platform::os_thread_id());
    report += ") panicked at ";
    report += file;
    report += ':';
    report += std::to_string(line);
    report += ':';
    report += std::to_string(column);
    report += ":\n";
    report += message;
    report += '\n';
    if (env::read_backtrace(process_env)) {
        report += "stack backtrace:\n";
        // Skips this function and fail(), so the first frame is the check.
        report += platform::backtrace_text(2);
    } else if (!backtrace_note_written.exchange(true)) {
        report += "note: run with `";
        report += env::backtrace;
        report += "=1` environment variable to display a backtrace\n";
    }
    std::cerr.write(report.data(), static_cast<std::streamsize>(report.size()));
    std::cerr.flush();
}

void fail(std::string message, std::source_location where) {
    write_failure_report(message, where.file_name(), where.line(), where.column());
    throw TestFailure(std::move(message));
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

std::string Debug<Bytes>::format(const Bytes& bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) {
            out += ", ";
        }
        out += std::to_string(bytes[i]);
    }
    out += ']';
    return out;
}

std::string describe(std::error_code error) {
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

void expect(std::error_code error, std::string_view text, std::source_location where) {
    if (error) {
        fail(std::string(text) + ": " + describe(error), where);
    }
}

void unwrap(std::error_code error, std::source_location where) {
    if (error) {
        fail(std::string("called `unwrap` on a result holding an error: ") + describe(error), where);
    }
}

namespace detail {

std::string equality_message(std::string_view left, std::string_view right, const std::string* message) {
    std::string out = "assertion `left == right` failed";
    if (message != nullptr) {
        out += ": ";
        out += *message;
    }
    out += "\n  left: ";
    out += left;
    out += "\n right: ";
    out += right;
    return out;
}

}  // namespace detail
}  // namespace runner
