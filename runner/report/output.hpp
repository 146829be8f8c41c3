#pragma once

// Standard output as the report writers see it: a stream, plus the escape
// sequences that colour a word when a terminal description is in use. The
// sequences are looked up once, when the output is made.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "runner/core/option_types.hpp"
#include "runner/core/settings.hpp"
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
// Whether standard output is an interactive terminal.
bool stdout_is_terminal();

// The use-colour flag of a run: `always` and `never` decide alone; `auto`
// colours when capture is on and standard output is a terminal, or when
// CLICOLOR_FORCE asks for it with capture on, and never when NO_COLOR is set.
bool use_colour(ColorChoice choice, bool no_capture, bool stdout_terminal, const env::ColourConventions& conventions);

// Every write throws std::system_error with the operating-system error when
// the stream reports a failure.
class ReportOutput {
public:
    // Plain output, which cannot colour.
    explicit ReportOutput(std::FILE* stream) : stream_(stream) {}
    // A terminal handle driven by `colours`.
    ReportOutput(std::FILE* stream, TerminalColours colours) : stream_(stream), colours_(std::move(colours)) {}

    bool is_terminal_handle() const { return colours_.has_value(); }

    void write(std::string_view text);
    void flush();
    // Keeps every other writer of the stream out while it is held, so that
    // a line or section written in pieces reads as if written at once.
    [[nodiscard]] platform::StreamLock hold() const { return platform::StreamLock(stream_); }
    // Writes and flushes `text`, coloured when `use_colour` is set and this
    // is a terminal handle that can show the colour.
    void write_coloured(std::string_view text, ReportColour colour, bool use_colour);
    // The bytes write_coloured writes, for a line that goes out in one piece.
    std::string coloured(std::string_view text, ReportColour colour, bool use_colour) const;

private:
    std::FILE* stream_;
    std::optional<TerminalColours> colours_;
};

}  // namespace runner
