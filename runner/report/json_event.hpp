#pragma once

// One line of the JSON event stream: "{ " before the first member, ", "
// between members, ": " after each key and " }" plus the line feed at the
// end. Built in memory, except for a test's output, which is escaped only
// as the line is written.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/report/output.hpp"
#include "runner/text/escape.hpp"
#include "runner/text/seconds.hpp"
#include "runner/text/utf8.hpp"

namespace runner {

namespace detail {
// Never defined: a JsonWord made from any other text calls it while being
// compiled, which stops the build with this name in the message.
void json_words_are_plain_ascii_without_quotes_or_backslashes();
}  // namespace detail

// A fixed word of the format (a key, or a value such as "started"), written
// as it stands. It can only be made from a text known when compiling, and
// only from printable ASCII without quotation marks or backslashes, so a
// word never needs escaping. Anything else goes through JsonEvent::text.
class JsonWord {
public:
    consteval JsonWord(const char* word) : text_(word) {
        for (const char c : text_) {
            if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
                detail::json_words_are_plain_ascii_without_quotes_or_backslashes();
            }
        }
    }
    constexpr std::string_view text() const { return text_; }

private:
    std::string_view text_;
};

class JsonEvent {
public:
    JsonEvent& word(JsonWord key, JsonWord value) {
        open_member(key);
        line_ += '"';
        line_ += value.text();
        line_ += '"';
        return *this;
    }
    // Arbitrary bytes. Decoded first, so that even a record whose name is not
    // UTF-8 gives a line that parses.
    JsonEvent& text(JsonWord key, std::string_view value) {
        open_member(key);
        line_ += '"';
        append_json_escaped(line_, utf8_lossy(value));
        line_ += '"';
        return *this;
    }
    // The same for a test's output, which can be large: beyond
    // text_piece_size it is decoded and escaped piece by piece as the line
    // is written, so that the event holds no copy of it. `value` must stay
    // valid until write_to.
    JsonEvent& output_text(JsonWord key, std::string_view value) {
        if (value.size() <= text_piece_size) return text(key, value);
        open_member(key);
        line_ += '"';
        outputs_.emplace_back(line_.size(), value);
        line_ += '"';
        return *this;
    }
    JsonEvent& number(JsonWord key, std::uint64_t value) {
        open_member(key);
        line_ += std::to_string(value);
        return *this;
    }
    JsonEvent& seconds(JsonWord key, std::chrono::nanoseconds value) {
        open_member(key);
        line_ += shortest_seconds(value);
        return *this;
    }
    JsonEvent& boolean(JsonWord key, bool value) {
        open_member(key);
        line_ += value ? "true" : "false";
        return *this;
    }
    // Ends the line of an event without output_text members; call once,
    // when the last member is in.
    const std::string& finish() {
        line_ += " }\n";
        return line_;
    }
    // Ends the line and hands it to `out` as one write, or, with a large
    // output in it, as pieces written while `out` is held, so that output a
    // test writes to standard output cannot land inside it.
    void write_to(ReportOutput& out) {
        finish();
        if (outputs_.empty()) {
            out.write(line_);
            return;
        }
        const auto hold = out.hold();
        const std::string_view line = line_;
        std::size_t written = 0;
        for (const auto& [at, value] : outputs_) {
            out.write(line.substr(written, at - written));
            write_json_escaped(value, [&out](std::string_view piece) { out.write(piece); });
            written = at;
        }
        out.write(line.substr(written));
    }

private:
    void open_member(JsonWord key) {
        line_ += line_.empty() ? "{ \"" : ", \"";
        line_ += key.text();
        line_ += "\": ";
    }

    std::string line_;
    // Where in line_ each output_text value goes, in order.
    std::vector<std::pair<std::size_t, std::string_view>> outputs_;
};

}  // namespace runner
