#pragma once

// Standard output as the report writers see it: a stream, plus what colours
// a word on it: the escape sequences of a terminal description, or on
// Windows the console's text attributes. Which of them is in use is decided
// once, when the output is made.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/core/option_types.hpp"
#include "runner/core/settings.hpp"
#include "runner/platform/console.hpp"
#include "runner/platform/file.hpp"
#include "runner/platform/terminfo.hpp"

namespace runner {

// Colour numbers of the terminal's `setaf` capability.
enum class ReportColour { Red = 1, Green = 2, Yellow = 3 };

using platform::TerminalColours;

// The colours of the description named by TERM (searched through TERMINFO,
// TERMINFO_DIRS, ~/.terminfo and the system directories), else of the
// built-in description when MSYSCON is "mintty.exe", else nullopt.
std::optional<TerminalColours> terminal_colours_from_environment();
// The built-in eight-colour description.
TerminalColours builtin_terminal_colours();

class ReportOutput;
// The output on `stream` (standard output in a run) with the colour handle
// the environment calls for: the terminal description of
// terminal_colours_from_environment(); without one, on Windows, the console
// colour handle of standard output (made even when standard output is no
// console, where its colour commands do nothing); else plain output.
ReportOutput report_output_from_environment(std::FILE* stream);
// Whether standard output is an interactive terminal.
bool stdout_is_terminal();

// The use-colour flag of a run: `always` and `never` decide alone; `auto`
// colours when capture is on and standard output is a terminal, or when
// CLICOLOR_FORCE asks for it with capture on, and never when NO_COLOR is set.
bool use_colour(ColorChoice choice, bool no_capture, bool stdout_terminal, const env::ColourConventions& conventions);

// Text in pieces, each plain or in a colour, that goes out as one line.
class ColouredText {
public:
    ColouredText& plain(std::string_view text);
    ColouredText& coloured(std::string_view text, ReportColour colour);

private:
    friend class ReportOutput;
    struct Piece {
        std::string text;
        std::optional<ReportColour> colour;
    };
    std::vector<Piece> pieces_;
};

// Every write throws OutputError (report/output_error.hpp) with the
// operating-system error when the stream reports a failure.
class ReportOutput {
public:
    // Plain output, which cannot colour.
    explicit ReportOutput(std::FILE* stream) : stream_(stream) {}
    // A terminal handle driven by `colours`.
    ReportOutput(std::FILE* stream, TerminalColours colours) : stream_(stream), colours_(std::move(colours)) {}
    // A terminal handle driven by the console's text attributes. The colour
    // changes go to the console, never into the stream's bytes.
    ReportOutput(std::FILE* stream, platform::ConsoleColours console) : stream_(stream), console_(console) {}
    bool is_console_handle() const { return console_.has_value(); }

    // Whether this output colours at all: a terminal description's or the
    // console's handle.
    bool is_terminal_handle() const { return colours_.has_value() || is_console_handle(); }

    void write(std::string_view text);
    void flush();
    // Keeps every other writer of the stream out while it is held, so that
    // a line or section written in pieces reads as if written at once.
    [[nodiscard]] platform::StreamLock hold() const { return platform::StreamLock(stream_); }
    // Writes and flushes `text`, coloured when `use_colour` is set and this
    // is a terminal handle that can show the colour.
    void write_coloured(std::string_view text, ReportColour colour, bool use_colour);
    // Writes and flushes `text`, its coloured pieces coloured as
    // write_coloured colours them (when `use_colour` is set). With escape
    // sequences or plain output the whole goes out in one write; on the
    // console the pieces go out one after the other, the stream held
    // throughout so that no other writer comes between them.
    void write_text(const ColouredText& text, bool use_colour);

private:
    // Whether a colour is shown through escape sequences in the bytes.
    bool colours_by_sequences(bool use_colour) const { return use_colour && colours_.has_value(); }
    // Appends `text` in `colour` as the terminal description writes it.
    void append_coloured(std::string& bytes, std::string_view text, ReportColour colour) const;
    // Writes and flushes `text` with the console's foreground in `colour`.
    void write_on_console(std::string_view text, ReportColour colour);

    std::FILE* stream_;
    std::optional<TerminalColours> colours_;
    std::optional<platform::ConsoleColours> console_;
};

}  // namespace runner
