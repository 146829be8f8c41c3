#include "runner/check.hpp"

#include <cstdio>
#include <string>
#include <utility>

#include "runner/core/capture.hpp"
#include "runner/text/escape.hpp"

namespace runner {

std::string Debug<Bytes>::format(const Bytes& bytes) {
    std::string out;
    out.reserve(size(bytes));
    append(out, bytes);
    return out;
}

std::size_t Debug<Bytes>::size(const Bytes& bytes) {
    // Brackets, and ", " between the numbers.
    std::size_t size = bytes.empty() ? 2 : 2 * bytes.size();
    for (const std::uint8_t byte : bytes) size += byte >= 100 ? 3 : byte >= 10 ? 2 : 1;
    return size;
}

void Debug<Bytes>::append(std::string& out, const Bytes& bytes) {
    const std::size_t start = out.size();
    out.resize(start + size(bytes));
    char* at = out.data() + start;
    *at++ = '[';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) {
            *at++ = ',';
            *at++ = ' ';
        }
        const unsigned byte = bytes[i];
        if (byte >= 100) *at++ = static_cast<char>('0' + byte / 100);
        if (byte >= 10) *at++ = static_cast<char>('0' + byte / 10 % 10);
        *at++ = static_cast<char>('0' + byte % 10);
    }
    *at = ']';
}

void detail::hand_over_failure_notes(std::string_view notes) {
    if (has_hidden_controls(notes)) {
        add_failure_notes(visible_controls(notes));
    } else {
        add_failure_notes(notes);
    }
}

void fail(std::string message, SourceLocation where) {
    // A message that embeds what a tool printed must not act on the terminal
    // that shows it. A message made with the text's controls already written
    // out (append_visible_controls) is only scanned, never copied.
    if (has_hidden_controls(message)) {
        message = visible_controls(message);
    }
    // Skips this function, so the first frame is the check.
    raise_failure(std::move(message), where.file_name(), where.line(), where.column(), 1);
}

void expect(std::error_code error, std::string_view text, SourceLocation where) {
    if (error) {
        fail(std::string(text) + ": " + describe(error), where);
    }
}

void unwrap(std::error_code error, SourceLocation where) {
    if (error) {
        fail(std::string(error_value_text) + describe(error), where);
    }
}

}  // namespace runner
