#include "runner/text/escape.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "runner/text/utf8.hpp"

namespace runner {

namespace {

constexpr std::string_view hex_digits = "0123456789abcdef";

bool json_plain(unsigned char c) { return c >= 0x20 && c != 0x7F && c != '"' && c != '\\'; }

// U+FFFE and U+FFFF are the only non-characters XML 1.0 excludes from Char;
// in well-formed UTF-8 they are EF BF BE and EF BF BF, and 0xEF is always a
// lead byte there, so a byte match cannot hit the middle of another sequence.
bool xml_forbidden_noncharacter(std::string_view text, std::size_t i) {
    return static_cast<unsigned char>(text[i]) == 0xEF && i + 2 < text.size() &&
           static_cast<unsigned char>(text[i + 1]) == 0xBF &&
           (static_cast<unsigned char>(text[i + 2]) == 0xBE || static_cast<unsigned char>(text[i + 2]) == 0xBF);
}

bool xml_forbidden_control(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// Whether `text` needs more than a byte copy to become an attribute value:
// anything outside printable ASCII sends it through the full path, which
// also decodes it.
bool attribute_plain(std::string_view text) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c >= 0x80 || c == '&' || c == '<' || c == '>' || c == '"') return false;
    }
    return true;
}

// Whether the byte can start, end or break a pattern of the CDATA form, or
// starts a character that XML 1.0 forbids; every other byte is copied as
// it is.
constexpr bool cdata_special(unsigned char c) {
    return c < 0x20 || c == ']' || c == '>' || c == '<' || c == '?' || c == 0xEF;
}

// The CDATA form of a text that arrives in pieces of well-formed UTF-8,
// handed to `emit` as it is made. Forbidden characters are dropped before
// the patterns are looked for, so a pattern may span a dropped character
// as well as a boundary between pieces; what matters of the text before
// is kept in three flags.
template <class Emit>
class CdataEncoder {
public:
    explicit CdataEncoder(Emit emit) : emit_(std::move(emit)) { emit_(open); }

    void feed(std::string_view text) {
        for (std::size_t i = 0; i < text.size();) {
            std::size_t run = i;
            while (run < text.size() && !cdata_special(static_cast<unsigned char>(text[run]))) ++run;
            if (run > i) {
                character(text.substr(i, run - i));
                i = run;
                continue;
            }
            const auto c = static_cast<unsigned char>(text[i]);
            if (xml_forbidden_control(c)) {
                ++i;
            } else if (xml_forbidden_noncharacter(text, i)) {
                i += 3;
            } else if (c == '\n') {
                // The section a line feed opens is left out when the next
                // character is another line feed: only the reference stays.
                emit_(section_pending_ ? "&#xA;" : "]]>&#xA;");
                section_pending_ = true;
                brackets_ = 0;
                after_less_than_ = false;
                ++i;
            } else if (c == '>' && brackets_ == 2) {
                character("]]><![CDATA[>");
                ++i;
            } else if (c == '?' && after_less_than_) {
                character("]]><![CDATA[?");
                ++i;
            } else {
                const int brackets = c == ']' ? std::min(brackets_ + 1, 2) : 0;
                character(text.substr(i, 1));
                brackets_ = brackets;
                after_less_than_ = c == '<';
                ++i;
            }
        }
    }

    void finish() {
        if (section_pending_) emit_(open);
        emit_(close);
    }

private:
    static constexpr std::string_view open = "<![CDATA[";
    static constexpr std::string_view close = "]]>";

    // Text that is not a line feed: it opens the section a line feed left
    // pending, and follows no bracket or less-than sign of its own.
    void character(std::string_view text) {
        if (section_pending_) {
            emit_(open);
            section_pending_ = false;
        }
        emit_(text);
        brackets_ = 0;
        after_less_than_ = false;
    }

    Emit emit_;
    // Closing brackets of the text directly before, up to two.
    int brackets_ = 0;
    // Whether a less-than sign of the text comes directly before.
    bool after_less_than_ = false;
    // A line feed closed the section; the next character opens a new one.
    bool section_pending_ = false;
};

// Whether the byte needs more than a copy in element text: markup, a
// control other than tab and line feed, or the start of a character that
// XML 1.0 forbids.
constexpr bool xml_text_special(unsigned char c) {
    return (c < 0x20 && c != '\t' && c != '\n') || c == '&' || c == '<' || c == '>' || c == 0xEF;
}

// Gathers small pieces into one of about text_piece_size for `sink`.
class PieceBuffer {
public:
    explicit PieceBuffer(const TextSink& sink) : sink_(sink) { piece_.reserve(text_piece_size); }
    std::string& text() { return piece_; }
    // Hands the piece on once it is full enough.
    void pass_when_full() {
        if (piece_.size() >= text_piece_size) pass();
    }
    // Adds `text` to the piece; a long text goes on as it is, in slices,
    // without being copied.
    void add(std::string_view text) {
        if (text.size() < text_piece_size) {
            piece_ += text;
            pass_when_full();
            return;
        }
        pass();
        for (; !text.empty(); text.remove_prefix(std::min(text.size(), text_piece_size))) {
            sink_(text.substr(0, text_piece_size));
        }
    }
    void pass() {
        if (piece_.empty()) return;
        sink_(piece_);
        piece_.clear();
    }

private:
    const TextSink& sink_;
    std::string piece_;
};

}  // namespace

void append_json_escaped(std::string& out, std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t run = i;
        while (run < text.size() && json_plain(static_cast<unsigned char>(text[run]))) ++run;
        out.append(text.substr(i, run - i));
        if (run == text.size()) break;
        const auto c = static_cast<unsigned char>(text[run]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += hex_digits[c >> 4];
                out += hex_digits[c & 0xF];
                break;
        }
        i = run + 1;
    }
}

std::string json_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_json_escaped(out, text);
    return out;
}

void write_json_escaped(std::string_view bytes, const TextSink& sink) {
    PieceBuffer buffer(sink);
    for_each_utf8_lossy_piece(bytes, [&buffer](std::string_view piece) {
        while (!piece.empty()) {
            const std::string_view part = piece.substr(0, text_piece_size);
            append_json_escaped(buffer.text(), part);
            buffer.pass_when_full();
            piece.remove_prefix(part.size());
        }
    });
    buffer.pass();
}

std::string xml_attribute(std::string_view bytes) {
    if (attribute_plain(bytes)) return std::string(bytes);
    const std::string text = utf8_lossy(bytes);
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\n': out += "&#xA;"; break;
            case '\r': out += "&#xD;"; break;
            case '\t': out += "&#x9;"; break;
            default:
                if (xml_forbidden_control(c)) break;
                if (xml_forbidden_noncharacter(text, i)) {
                    i += 2;
                    break;
                }
                out += static_cast<char>(c);
                break;
        }
    }
    return out;
}

void write_xml_text(std::string_view bytes, const TextSink& sink) {
    PieceBuffer buffer(sink);
    // Each piece is a whole run of well-formed UTF-8, so a forbidden
    // non-character never spans two of them.
    for_each_utf8_lossy_piece(bytes, [&buffer](std::string_view text) {
        std::size_t i = 0;
        while (i < text.size()) {
            std::size_t run = i;
            while (run < text.size() && !xml_text_special(static_cast<unsigned char>(text[run]))) ++run;
            if (run > i) {
                buffer.add(text.substr(i, run - i));
                i = run;
                continue;
            }
            const auto c = static_cast<unsigned char>(text[i]);
            std::size_t taken = 1;
            switch (c) {
                case '&': buffer.add("&amp;"); break;
                case '<': buffer.add("&lt;"); break;
                case '>': buffer.add("&gt;"); break;
                case '\r': buffer.add("&#xD;"); break;
                default:
                    if (xml_forbidden_noncharacter(text, i)) {
                        taken = 3;
                    } else if (!xml_forbidden_control(c)) {
                        buffer.add(text.substr(i, 1));
                    }
                    break;
            }
            i += taken;
        }
    });
    buffer.pass();
}

std::string xml_text(std::string_view bytes) {
    std::string out;
    write_xml_text(bytes, [&out](std::string_view piece) { out += piece; });
    return out;
}

std::string to_cdata(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 32);
    CdataEncoder encoder([&out](std::string_view piece) { out += piece; });
    for_each_utf8_lossy_piece(bytes, [&encoder](std::string_view piece) { encoder.feed(piece); });
    encoder.finish();
    return out;
}

void write_cdata(std::string_view bytes, const TextSink& sink) {
    PieceBuffer buffer(sink);
    CdataEncoder encoder([&buffer](std::string_view piece) { buffer.add(piece); });
    for_each_utf8_lossy_piece(bytes, [&encoder](std::string_view piece) { encoder.feed(piece); });
    encoder.finish();
    buffer.pass();
}

namespace {

// The length of the control character at `text[i]` that visible_controls
// writes out: 1 for a C0 control other than tab and line feed, or DEL; 2 for
// a C1 control in UTF-8; 0 for anything else.
std::size_t hidden_control_at(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) return 1;
    if (c == 0xC2 && i + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[i + 1]);
        if (next >= 0x80 && next <= 0x9F) return 2;
    }
    return 0;
}

// The code point of the control character of `length` bytes at `text[i]`.
unsigned control_code(std::string_view text, std::size_t i, std::size_t length) {
    return static_cast<unsigned char>(text[i + length - 1]);
}

std::size_t visible_form_size(unsigned code) {
    if (code == '\r' || code == 0) return 2;
    return code < 0x10 ? 5 : 6;  // \u{x} or \u{xx}
}

void append_visible_form(std::string& out, unsigned code) {
    if (code == '\r') {
        out += "\\r";
    } else if (code == 0) {
        out += "\\0";
    } else {
        out += "\\u{";
        if (code >= 0x10) out += hex_digits[code >> 4];
        out += hex_digits[code & 0xF];
        out += '}';
    }
}

// Appends `byte` as printf's octal escape.
void append_octal(std::string& out, char c) {
    const auto byte = static_cast<unsigned char>(c);
    out += '\\';
    out += static_cast<char>('0' + (byte >> 6));
    out += static_cast<char>('0' + ((byte >> 3) & 7));
    out += static_cast<char>('0' + (byte & 7));
}

}  // namespace

bool has_hidden_controls(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (hidden_control_at(text, i) != 0) return true;
    }
    return false;
}

void append_visible_controls(std::string& out, std::string_view text) {
    std::size_t size = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (const std::size_t length = hidden_control_at(text, i); length != 0) {
            size += visible_form_size(control_code(text, i, length)) - length;
            i += length - 1;
        }
    }
    if (size == text.size()) {
        out += text;
        return;
    }
    out.reserve(out.size() + size);
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (const std::size_t length = hidden_control_at(text, i); length != 0) {
            out.append(text, copied, i - copied);
            append_visible_form(out, control_code(text, i, length));
            i += length - 1;
            copied = i + 1;
        }
    }
    out.append(text, copied);
}

std::string visible_controls(std::string_view text) {
    std::string out;
    append_visible_controls(out, text);
    return out;
}

std::string shell_quoted(std::string_view word) {
    std::string out;
    out.reserve(word.size() + 2);
    out += '\'';
    while (!word.empty()) {
        // Well-formed text up to the first control character stands for
        // itself between the quotes.
        const std::size_t well_formed = next_utf8_run(word).well_formed;
        std::size_t plain = 0;
        while (plain < well_formed && hidden_control_at(word, plain) == 0) ++plain;
        for (const char c : word.substr(0, plain)) {
            if (c == '\'') {
                out += "'\\''";
            } else {
                out += c;
            }
        }
        word.remove_prefix(plain);
        if (word.empty()) break;
        // The line is shown as text, so bytes that are not UTF-8, and
        // control characters, are written as printf's octal escapes, whose
        // output a command substitution inserts unchanged: it strips
        // trailing line feeds only, which are never among them. Consecutive
        // ill-formed runs and control characters share one.
        out += "'\"$(printf '";
        for (;;) {
            const Utf8Run run = next_utf8_run(word);
            const std::size_t escaped = run.well_formed == 0 ? run.ill_formed : hidden_control_at(word, 0);
            if (escaped == 0) break;
            for (const char c : word.substr(0, escaped)) append_octal(out, c);
            word.remove_prefix(escaped);
        }
        out += "')\"'";
    }
    out += '\'';
    return out;
}

}  // namespace runner
