#include "runner/text/escape.hpp"

#include <cstddef>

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

// Removes, in place, the characters that may not appear anywhere in an
// XML 1.0 document. `text` is well-formed UTF-8.
void drop_xml_forbidden(std::string& text) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (xml_forbidden_control(static_cast<unsigned char>(text[i]))) {
            ++i;
        } else if (xml_forbidden_noncharacter(text, i)) {
            i += 3;
        } else {
            text[kept++] = text[i++];
        }
    }
    text.resize(kept);
}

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

std::string to_cdata(std::string_view bytes) {
    std::string text = utf8_lossy(bytes);
    // Dropped before the replacements: removing a control between "]]" and
    // ">" joins them into a terminator that must still be split.
    drop_xml_forbidden(text);

    constexpr std::string_view open = "<![CDATA[";
    constexpr std::string_view close = "]]>";
    std::string out;
    out.reserve(text.size() + open.size() + close.size() + 32);
    out += open;
    // The replacements run in one pass. Their patterns share no character, so
    // matching them left to right at each position gives what running them one
    // after the other gives. The empty section that a line feed directly after
    // another leaves ("<![CDATA[" then "]]>") is left out; the same nine
    // characters written by the test are its text and stay.
    bool after_line_feed = false;
    for (std::size_t i = 0; i < text.size();) {
        const std::string_view rest = std::string_view(text).substr(i);
        const bool line_feed = rest.front() == '\n';
        if (rest.starts_with("]]>")) {
            out += "]]]]><![CDATA[>";
            i += 3;
        } else if (rest.starts_with("<?")) {
            out += "<]]><![CDATA[?";
            i += 2;
        } else if (line_feed) {
            if (after_line_feed) {
                out.resize(out.size() - open.size());
                out += "&#xA;<![CDATA[";
            } else {
                out += "]]>&#xA;<![CDATA[";
            }
            ++i;
        } else {
            // Copy up to the next character that can start a pattern.
            const std::size_t next = rest.find_first_of("]<\n", 1);
            const std::size_t len = next == std::string_view::npos ? rest.size() : next;
            out.append(rest.substr(0, len));
            i += len;
        }
        after_line_feed = line_feed;
    }
    out += close;
    return out;
}

std::string shell_quoted(std::string_view word) {
    std::string out;
    out.reserve(word.size() + 2);
    out += '\'';
    std::size_t i = 0;
    while (i < word.size()) {
        if (const std::size_t length = utf8_sequence_length(word, i); length > 0) {
            if (word[i] == '\'') {
                out += "'\\''";
            } else {
                out.append(word.substr(i, length));
            }
            i += length;
            continue;
        }
        // The line is shown as text, so bytes that are not UTF-8 are written
        // as printf's octal escapes, whose output a command substitution
        // inserts unchanged: it strips trailing line feeds only, and these
        // bytes are all 0x80 or above.
        out += "'\"$(printf '";
        for (; i < word.size() && utf8_sequence_length(word, i) == 0; ++i) {
            const auto byte = static_cast<unsigned char>(word[i]);
            out += '\\';
            out += static_cast<char>('0' + (byte >> 6));
            out += static_cast<char>('0' + ((byte >> 3) & 7));
            out += static_cast<char>('0' + (byte & 7));
        }
        out += "')\"'";
    }
    out += '\'';
    return out;
}

}  // namespace runner
