#pragma once

// Text forms of the machine-readable reports: JSON string contents, XML
// attribute values and CDATA text; and words for a POSIX shell. Pure
// functions, so the writers never escape anything themselves.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace runner {

// Receives a long text in order, piece by piece, so that the text is never
// held whole: the pieces of one text joined are the text.
using TextSink = std::function<void(std::string_view)>;
// The size from which a writing function below hands its piece on. Escaping
// can make the last step before it longer, so a piece stays below a few
// times this size.
inline constexpr std::size_t text_piece_size = std::size_t{64} * 1024;

// The inside of a JSON string holding `text`: quotation mark and backslash
// are escaped, 8, 9, 10, 12 and 13 become \b \t \n \f \r, every other
// character below 32 and 127 become \u00xx with lower-case hex digits, and
// everything else, non-ASCII included, is copied. `text` is taken as it is:
// bytes that are not UTF-8 stay as they are, so callers holding arbitrary
// bytes decode them first (utf8_lossy).
std::string json_escape(std::string_view text);
// Appends json_escape(text) to `out`, for callers building a line in place.
void append_json_escaped(std::string& out, std::string_view text);
// json_escape(utf8_lossy(bytes)) handed to `sink` in pieces of about
// text_piece_size, for a test's output written into a report.
void write_json_escaped(std::string_view bytes, const TextSink& sink);

// An XML attribute value (to stand between double quotes) holding `bytes`,
// decoded as UTF-8 with U+FFFD for ill-formed sequences. & < > " become
// entities; line feed, carriage return and tab become character references,
// which keeps the document on one line and stops attribute-value
// normalisation from turning them into spaces; characters that XML 1.0
// forbids (the other C0 controls, U+FFFE, U+FFFF) are dropped. Text without
// any of these comes back byte for byte.
std::string xml_attribute(std::string_view bytes);

// Captured output as CDATA sections on a single line: `bytes` decoded as
// UTF-8 with U+FFFD for ill-formed sequences, characters that XML 1.0 forbids
// dropped (C0 controls other than tab, line feed and carriage return, and
// U+FFFE, U+FFFF), then "]]>" -> "]]]]><![CDATA[>", "<?" -> "<]]><![CDATA[?",
// line feed -> "]]>&#xA;<![CDATA[" in that order, the empty sections between
// consecutive line feeds left out, and the result wrapped in "<![CDATA[" ...
// "]]>". Text that itself reads "<![CDATA[" is kept like any other. A
// carriage return is kept: XML allows it, though a parser reads it back as a
// line feed.
std::string to_cdata(std::string_view bytes);
// The same text handed to `sink` in pieces of about text_piece_size.
void write_cdata(std::string_view bytes, const TextSink& sink);

// Element text holding `bytes`, decoded as UTF-8 with U+FFFD for ill-formed
// sequences, handed to `sink` in pieces of about text_piece_size: & < >
// become entities, a carriage return a character reference (a parser would
// otherwise read it back as a line feed), characters that XML 1.0 forbids
// are dropped, and line feeds and tabs stay as they are, so that a long
// output reads as lines in the file too.
void write_xml_text(std::string_view bytes, const TextSink& sink);
// The same as one string, for short texts.
std::string xml_text(std::string_view bytes);

// `text` with every control character but line feed and tab written out so
// that it shows instead of acting on a terminal, in the forms the failure
// messages' quoted texts use: carriage return as \r, NUL as \0, every other
// C0 control, DEL and the C1 controls (U+0080 to U+009F, in UTF-8 C2 80 to
// C2 9F) as \u{1b}, \u{7f}, \u{9b}. Everything else, a backslash included,
// is copied, so text without such characters comes back unchanged. Bytes
// that are not UTF-8 are copied too: callers holding arbitrary bytes decode
// them first (utf8_lossy).
std::string visible_controls(std::string_view text);
// Whether visible_controls would change `text`.
bool has_hidden_controls(std::string_view text);
// Appends visible_controls(text) to `out`, growing it once to the exact
// size, for a message that ends in a large text.
void append_visible_controls(std::string& out, std::string_view text);

// `word` as one word of a POSIX shell command line, as valid UTF-8 text that
// the shell turns back into exactly the bytes of `word`: between single
// quotes, inside which every byte stands for itself, with each single quote
// written as '\'' (close, an escaped quote, open again), and each run of bytes
// that are not UTF-8, or are control characters other than tab and line
// feed (C0, DEL, C1), written as '"$(printf '\ooo...')"' (close, the bytes as
// octal escapes in a quoted command substitution, open again), so that the
// line neither acts on a terminal nor hides what it holds.
std::string shell_quoted(std::string_view word);

}  // namespace runner
