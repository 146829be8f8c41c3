#include "runner/report/output.hpp"

#include <cerrno>
#include <system_error>

#include "runner/base/scope_guard.hpp"
#include "runner/core/settings.hpp"
#include "runner/platform/platform.hpp"
#include "runner/report/output_error.hpp"

namespace runner {

namespace {

// stdio sets errno on a failed write or flush on this platform, but the C
// standard does not promise it; a failure must never be reported as success.
// The stream's error flag is cleared, so that a later failure is told by its
// own error rather than by the flag this one left.
[[noreturn]] void throw_stream_error(std::FILE* stream) {
    const int error = errno != 0 ? errno : EIO;
    std::clearerr(stream);
    throw OutputError(std::error_code(error, std::generic_category()));
}

}  // namespace

TerminalColours builtin_terminal_colours() { return TerminalColours{{"\x1b[31m", "\x1b[32m", "\x1b[33m"}, "\x1b[0m"}; }

std::optional<TerminalColours> terminal_colours_from_environment() {
    if (const std::optional<std::string> term = process_env("TERM"); term && !term->empty()) {
        if (auto colours = platform::terminfo_colours(*term)) return colours;
    }
    // The mintty terminal of MSYS runs without a terminfo database.
    if (process_env("MSYSCON") == "mintty.exe") return builtin_terminal_colours();
    return std::nullopt;
}

ReportOutput report_output_from_environment(std::FILE* stream) {
    if (auto colours = terminal_colours_from_environment()) return ReportOutput(stream, std::move(*colours));
    // A console coloured by text attributes, where the system has one;
    // elsewhere output without a description is plain.
    if (auto console = platform::console_colours_of_standard_output()) return ReportOutput(stream, *console);
    return ReportOutput(stream);
}

ColouredText& ColouredText::plain(std::string_view text) {
    pieces_.push_back({std::string(text), std::nullopt});
    return *this;
}

ColouredText& ColouredText::coloured(std::string_view text, ReportColour colour) {
    pieces_.push_back({std::string(text), colour});
    return *this;
}

bool stdout_is_terminal() { return platform::is_terminal(1); }

bool use_colour(ColorChoice choice, bool no_capture, bool stdout_terminal, const env::ColourConventions& conventions) {
    switch (choice) {
        case ColorChoice::Always: return true;
        case ColorChoice::Never: return false;
        case ColorChoice::Auto: break;
    }
    // Uncaptured output interleaves with the report: no colour, forced or not.
    if (no_capture || conventions.no_color) return false;
    return stdout_terminal || conventions.force;
}

void ReportOutput::write(std::string_view text) {
    if (text.empty()) return;
    errno = 0;
    // A line-buffered stream may pass a failed flush of its buffer off as a
    // complete write: the error flag is what tells.
    if (std::fwrite(text.data(), 1, text.size(), stream_) != text.size() || std::ferror(stream_) != 0) {
        throw_stream_error(stream_);
    }
}

void ReportOutput::flush() {
    errno = 0;
    if (std::fflush(stream_) != 0) throw_stream_error(stream_);
}

void ReportOutput::write_coloured(std::string_view text, ReportColour colour, bool use_colour) {
    if (use_colour && console_) {
        const platform::StreamLock held = hold();
        write_on_console(text, colour);
        return;
    }
    if (!colours_by_sequences(use_colour)) {
        write(text);
    } else {
        std::string bytes;
        append_coloured(bytes, text, colour);
        write(bytes);
    }
    flush();
}

void ReportOutput::write_text(const ColouredText& text, bool use_colour) {
    if (use_colour && console_) {
        const platform::StreamLock held = hold();
        for (const ColouredText::Piece& piece : text.pieces_) {
            if (piece.colour) {
                write_on_console(piece.text, *piece.colour);
            } else {
                write(piece.text);
            }
        }
        flush();
        return;
    }
    std::string bytes;
    for (const ColouredText::Piece& piece : text.pieces_) {
        if (piece.colour && colours_by_sequences(use_colour)) {
            append_coloured(bytes, piece.text, *piece.colour);
        } else {
            bytes += piece.text;
        }
    }
    write(bytes);
    flush();
}

void ReportOutput::append_coloured(std::string& bytes, std::string_view text, ReportColour colour) const {
    // A colour the description cannot show has an empty sequence: the word
    // goes out uncoloured, but the reset is still written.
    bytes += colours_->set[static_cast<std::size_t>(colour) - 1];
    bytes += text;
    bytes += colours_->reset;
}

void ReportOutput::write_on_console(std::string_view text, ReportColour colour) {
    // The attribute applies to what reaches the console after the change:
    // whatever the stream still buffers goes out first, in the old colour.
    flush();
    console_->set_colour(static_cast<int>(colour));
    // The console's colour is back whether the write succeeds or fails.
    const ScopeGuard restore([this] { console_->reset(); });
    write(text);
    flush();
}

}  // namespace runner
